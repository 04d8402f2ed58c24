/*
 * Checks how timeline events become message entries and how reactions are grouped. Hand-built JSON
 * goes through parse into an mx::EventItem, either as a remote event or as a local echo, and
 * build_message_entry turns that item into the flat entry whose fields are compared. States the
 * JSON doesn't carry, such as a profile, receipts or a reply, are set on the item after it is
 * built. Expected texts are exact Russian strings, so rewording one breaks its test.
 */
#include <gtest/gtest.h>

#include "content/message_entry.h"
#include "event_fixtures.h"

using namespace kivo::content;
using namespace fixtures;

namespace {

const std::string me = "@me:example.org";

// Precondition: the event holds an event_id that parses, since the result is dereferenced straight
// away. The sender alone decides is_own, so a case becomes mine by passing me as sender. The JSON
// is moved into original_json last because the lines above it still read it.
mx::EventItem remote_item(json event) {
    mx::EventItem item;
    item.event_id = event.value("event_id", "");
    item.id = *mx::EventId::parse(*item.event_id);
    item.sender = event.value("sender", "");
    item.timestamp = 1000;
    item.content = parse(event);
    item.is_own = item.sender == me;
    item.original_json = std::move(event);
    return item;
}

// The item is identified by a transaction id and gets no event_id, even when the state passed in
// says Sent. LocalEchoStates relies on this to show that a sent echo takes its ids from the send
// state.
mx::EventItem local_item(json content, mx::EventSendState state) {
    mx::EventItem item;
    item.transaction_id = "txn1";
    item.id = *mx::TransactionId::parse("txn1");
    item.sender = me;
    item.is_local = true;
    item.is_own = true;
    item.send_state = std::move(state);
    item.content = parse(message_event(std::move(content), me));
    item.read_receipts = {{"@x:example.org", 5}};  // ignored for a local echo
    return item;
}

// The name is passed apart from the item, so sender_name stays the same whatever profile a test
// sets.
MessageEntry entry(const mx::EventItem& item) { return build_message_entry(item, item.content, "Имя", me); }

json text(const std::string& body, const std::string& sender = "@anna:example.org", json extra = json::object()) {
    json c = {{"msgtype", "m.text"}, {"body", body}};
    // Top-level keys of extra join msgtype and body, or replace them if the names are equal. This
    // is how a case adds m.mentions.
    c.update(extra);
    return message_event(std::move(c), sender);
}

// When m.mentions is present, it decides: a body naming me doesn't highlight if the list holds
// only others. Without it the body is searched for my full id, in text and emotes alike, so
// @me:example.or doesn't count although @me:example.org begins with it. My own messages don't
// highlight either way.
TEST(MessageEntry, Highlight) {
    struct Case {
        const char* what;
        json event;
        bool highlight;
    };
    const json room_mention = {{"m.mentions", {{"room", true}}}};
    const json others_only = {{"m.mentions", {{"user_ids", {"@b:example.org"}}}}};
    const json me_listed = {{"m.mentions", {{"user_ids", {"@b:example.org", me}}}}};
    const std::vector<Case> cases = {
        {"room mention", text("всем", "@anna:example.org", room_mention), true},
        {"room mention by me", text("всем", me, room_mention), false},
        {"other users only, body names me", text("привет @me:example.org", "@anna:example.org", others_only), false},
        {"listed", text("эй", "@anna:example.org", me_listed), true},
        {"no m.mentions, body names me", text("привет @me:example.org!", "@anna:example.org"), true},
        {"no m.mentions, by me", text("привет @me:example.org", me), false},
        {"no mention", text("привет", "@anna:example.org"), false},
        {"prefix of my id is not me", text("@me:example.or", "@anna:example.org"), false},
        {"emote names me", message_event({{"msgtype", "m.emote"}, {"body", "@me:example.org"}}), true},
        {"sticker never", event("m.sticker", {{"body", "@me:example.org"}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(entry(remote_item(c.event)).highlight, c.highlight) << c.what;

    // Mentions on a local echo never highlight.
    EXPECT_FALSE(entry(local_item({{"msgtype", "m.text"}, {"body", "@me:example.org"}}, {})).highlight);
}

TEST(MessageEntry, RemoteEvent) {
    mx::EventItem item = remote_item(text("привет", "@anna:example.org"));
    item.sender_profile = {mx::ProfileDetails::Kind::Ready, "Анна", false, "mxc://a/anna"};
    item.read_receipts = {{"@a:example.org", 5}, {me, 20}, {"@b:example.org", 9}, {"@c:example.org", std::nullopt}};
    MessageEntry e = entry(item);
    EXPECT_EQ(e.item_id, mx::ItemId{*mx::EventId::parse("$m")});
    EXPECT_EQ(e.event_id, SharedString("$m"));
    EXPECT_EQ(e.send_state.kind, SendState::Kind::Sent);
    EXPECT_EQ(e.sender_id, "@anna:example.org");
    EXPECT_EQ(e.sender_name, "Имя");
    EXPECT_EQ(e.sender_avatar, SharedString("mxc://a/anna"));
    EXPECT_EQ(e.timestamp, 1000u);
    EXPECT_EQ(e.plain_text, SharedString("привет"));
    // My own receipt is dropped although 20 is the newest time. The others run from newest to
    // oldest, 9 then 5, and the receipt without a time comes last and is reported as 0. The two
    // lists are parallel: the same index in both belongs to one user.
    EXPECT_EQ(e.readers, (std::vector<SharedString>{"@b:example.org", "@a:example.org", "@c:example.org"}));
    EXPECT_EQ(e.read_times, (std::vector<std::uint64_t>{9, 5, 0}));
    EXPECT_FALSE(e.is_own || e.can_edit || e.edited);
    EXPECT_EQ(e.reply, std::nullopt);

    // The avatar URL is still in the profile; only the kind changes, so a profile that isn't Ready
    // must give no avatar.
    item.sender_profile.kind = mx::ProfileDetails::Kind::Pending;
    EXPECT_EQ(entry(item).sender_avatar, std::nullopt);
}

TEST(MessageEntry, LocalEchoStates) {
    using K = mx::EventSendState::Kind;
    const json body = {{"msgtype", "m.text"}, {"body", "x"}};
    MessageEntry sending = entry(local_item(body, {K::NotSentYet, {}, false, {}}));
    EXPECT_EQ(sending.send_state.kind, SendState::Kind::Sending);
    EXPECT_EQ(sending.item_id, mx::ItemId{*mx::TransactionId::parse("txn1")});
    EXPECT_EQ(sending.event_id, std::nullopt);
    EXPECT_TRUE(sending.readers.empty() && sending.read_times.empty());
    EXPECT_TRUE(sending.is_own && sending.can_edit);

    // Both failures have the kind Failed. The third value picks the text: true gives "повтор…",
    // false gives "ошибка".
    MessageEntry retry = entry(local_item(body, {K::SendingFailed, kivo::Error{}, true, {}}));
    EXPECT_EQ(retry.send_state, (SendState{SendState::Kind::Failed, "повтор…"}));
    MessageEntry failed = entry(local_item(body, {K::SendingFailed, kivo::Error{}, false, {}}));
    EXPECT_EQ(failed.send_state, (SendState{SendState::Kind::Failed, "ошибка"}));

    // The item still holds txn1 and no event_id. Both ids of the entry now come from the $new in
    // the send state, so item_id changes from the transaction id to the event id once the message
    // is sent.
    MessageEntry sent = entry(local_item(body, {K::Sent, {}, false, "$new"}));
    EXPECT_EQ(sent.send_state.kind, SendState::Kind::Sent);
    EXPECT_EQ(sent.item_id, mx::ItemId{*mx::EventId::parse("$new")});
    EXPECT_EQ(sent.event_id, SharedString("$new"));
}

// Being mine is not enough for can_edit: of my three events here only the m.text one gets it, not
// the emote or the image.
TEST(MessageEntry, EditFlags) {
    const std::vector<std::tuple<json, bool, bool>> cases = {
        // event, can_edit, is_own
        {text("x", me), true, true},
        {text("x", "@anna:example.org"), false, false},
        {message_event({{"msgtype", "m.emote"}, {"body", "x"}}, me), false, true},
        {message_event({{"msgtype", "m.image"}, {"body", "x"}}, me), false, true},
    };
    for (const auto& [e, can_edit, own] : cases) {
        MessageEntry m = entry(remote_item(e));
        EXPECT_EQ(m.can_edit, can_edit) << e.dump();
        EXPECT_EQ(m.is_own, own) << e.dump();
    }
    mx::EventItem edited = remote_item(text("x", me));
    // The flag sits in the MsgLike alternative, and std::get throws if the content holds another
    // one, so the event must be message-like.
    std::get<mx::MsgLike>(edited.content).is_edited = true;
    EXPECT_TRUE(entry(edited).edited);
}

// Each expected preview lists the event id, sender id, shown name, text and a flag that is true
// only for NotRequested. Until the replied event is Ready there is no sender to show, so the name
// is an ellipsis and the text tells the state.
TEST(MessageEntry, ReplyPreviewStates) {
    using K = mx::InReplyTo::Kind;
    mx::RepliedEvent ready{"$r",
                           "@b:example.org",
                           {mx::ProfileDetails::Kind::Ready, "Борис", false, {}},
                           {{"msgtype", "m.emote"}, {"body", "машет"}},
                           false};
    // A Ready profile with an empty name falls back to the sender id, and an image shows as "Фото"
    // instead of its file name.
    mx::RepliedEvent unnamed = ready;
    unnamed.sender_profile = {mx::ProfileDetails::Kind::Ready, "", false, {}};
    unnamed.content = {{"msgtype", "m.image"}, {"body", "a.png"}, {"url", "mxc://s/a"}};
    // The content is emptied too, so the deletion text has to come from the redacted flag.
    mx::RepliedEvent gone = ready;
    gone.redacted = true;
    gone.content = json::object();
    // Without a msgtype, a body together with a url reads as a sticker. The odd event below has
    // neither and gets the general "Событие".
    mx::RepliedEvent sticker = ready;
    sticker.content = {{"body", "кот"}, {"url", "mxc://s/k"}};
    mx::RepliedEvent odd = ready;
    odd.content = {{"x", 1}};
    struct Case {
        mx::InReplyTo reply;
        ReplyPreview preview;
    };
    const std::vector<Case> cases = {
        {{"$r", K::NotRequested, {}, {}}, {"$r", "", "…", "Загрузка", true}},
        {{"$r", K::Pending, {}, {}}, {"$r", "", "…", "Загрузка", false}},
        {{"$r", K::Error, {}, kivo::Error{}}, {"$r", "", "…", "Сообщение недоступно", false}},
        {{"$r", K::Ready, ready, {}}, {"$r", "@b:example.org", "Борис", "* машет", false}},
        {{"$r", K::Ready, unnamed, {}}, {"$r", "@b:example.org", "@b:example.org", "Фото", false}},
        {{"$r", K::Ready, gone, {}}, {"$r", "@b:example.org", "Борис", "Сообщение удалено", false}},
        {{"$r", K::Ready, sticker, {}}, {"$r", "@b:example.org", "Борис", "Стикер · кот", false}},
        {{"$r", K::Ready, odd, {}}, {"$r", "@b:example.org", "Борис", "Событие", false}},
    };
    for (const auto& c : cases) {
        mx::EventItem item = remote_item(text("ответ"));
        std::get<mx::MsgLike>(item.content).in_reply_to = c.reply;
        EXPECT_EQ(entry(item).reply, c.preview) << c.preview.text.str();
    }
}

// Senders are ordered by reaction time, so the times 30, 10, 10 put @b last. On the tie at 10 the
// input order stays, me before @c, though @c would sort first by id. The groups keep their own
// order: 🎉 stays second although its reaction at 5 is the oldest.
TEST(MessageEntry, ReactionGroups) {
    std::vector<mx::ReactionGroup> reactions = {
        {"👍", {{"@b:example.org", 30, "$1", false}, {me, 10, "$2", false}, {"@c:example.org", 10, "$3", false}}},
        {"🎉", {{"@b:example.org", 5, "$4", false}}},
    };
    auto groups = build_reaction_groups(reactions, me);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (ReactionGroup{"👍", 3, {me, "@c:example.org", "@b:example.org"}, true}));
    EXPECT_EQ(groups[1], (ReactionGroup{"🎉", 1, {"@b:example.org"}, false}));
    // Whole ids are compared, so a mere prefix of my id must not count as own.
    EXPECT_FALSE(build_reaction_groups(reactions, "@me:example.or")[0].own);
}

}  // namespace
