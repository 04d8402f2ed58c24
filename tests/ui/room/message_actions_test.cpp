/*
 * Checks the rules behind the message menu, links in messages, reaction tooltips, reader lists and
 * room rights as plain function calls, with no screen or server. Messages start as raw Matrix
 * event JSON and go through the timeline fixtures, so flags such as is_own come from the real
 * conversion; the helpers then adjust a private copy for states an event alone cannot express.
 * Most tests walk a table of named inputs and expected results, so a new rule usually means a new
 * row. Tables fill their structs by position, so reordering the fields of a tested struct silently
 * changes what the rows mean.
 */
#include "ui/room/message_actions.h"

#include <gtest/gtest.h>

#include "ui/room/event_details.h"
#include "ui/room/room_permissions.h"

#include "ui/room/timeline_fixtures.h"

using namespace kivo::ui::room;
using kivo::content::MessageEntry;
using kivo::content::TimelineEntry;
using timeline_fixtures::from_event;
using timeline_fixtures::json;
using timeline_fixtures::kMe;

namespace {

constexpr const char* kBob = "@bob:example.org";

// Converts the event into a timeline row and copies the message out of it, so a test may change
// the result after the row is gone. An event that converts to anything but a message makes
// std::get throw, which fails the test at once.
MessageEntry message_of(const json& event, const std::string& id = "m1") {
    auto row = from_event(id, event);
    return *std::get<TimelineEntry::Message>(row.kind).entry;
}

// Builds the envelope the server would send. It carries no event id of its own; the id an entry
// ends up with comes from the fixture.
json event(const std::string& sender, json content, const std::string& type = "m.room.message") {
    return {{"type", type}, {"sender", sender}, {"origin_server_ts", 1000}, {"content", std::move(content)}};
}

MessageEntry text_from(const std::string& sender, const std::string& body = "привет") {
    return message_of(event(sender, {{"msgtype", "m.text"}, {"body", body}}));
}

// A captioned image has the caption in "body" and the file's name in "filename"; without a caption
// "body" is the file's name and "filename" is absent. So image("подпись") has text to copy, while
// image(std::nullopt) has only "pic.png", which must not pass for a caption.
MessageEntry image(std::optional<std::string> caption) {
    json content = {{"msgtype", "m.image"}, {"url", "mxc://example.org/pic"}, {"info", {{"w", 10}, {"h", 10}}}};
    content["body"] = caption ? *caption : "pic.png";
    if (caption) content["filename"] = "pic.png";
    return message_of(event(kBob, content));
}

// A local echo still on its way: own, no event id yet.
MessageEntry pending_echo() {
    auto m = text_from(kMe, "ещё в пути");
    // An echo is keyed by its transaction, not by a server event. The accepted echo in the menu
    // test keeps this id and gains an event id beside it.
    m.item_id = mx::TransactionId::generate();
    m.event_id.reset();
    m.send_state.kind = kivo::content::SendState::Kind::Sending;
    return m;
}

}  // namespace

// The three context flags are, in order, the right to pin, the right to moderate and whether the
// message is pinned now. The rows show how they combine: without the pin right the pinned flag is
// dropped too, and a moderator's own message is still removed as its author, not as a moderator.
TEST(MessageMenu, OffersWhatTheMessageAndTheRightsAllow) {
    auto own = text_from(kMe);
    // The rows below expect editing and replying for this message. If the fixture stopped marking
    // it as own and editable, this stops the test here instead of failing row after row.
    ASSERT_TRUE(own.is_own && own.can_edit && own.event_id);
    // The state between the server's answer and the next sync: still an echo by its item id, but
    // with an event id. That id is enough for everything that refers to the event, so the expected
    // entries equal those of the synced message.
    auto accepted = pending_echo();
    accepted.event_id = kivo::content::SharedString("$accepted:example.org");
    accepted.send_state.kind = kivo::content::SendState::Kind::Sent;
    const auto bobs = text_from(kBob);
    struct Case {
        const char* name;
        MessageEntry message;
        MenuContext context;
        MessageMenuEntries want;
    };
    //               quick  reply  edit   copy   pin    pinned readers source remove moderator
    const std::vector<Case> cases = {
        {"own sent text", own, {true, false, false}, {true, true, true, true, true, false, true, true, true, false}},
        {"own, pinned", own, {true, false, true}, {true, true, true, true, true, true, true, true, true, false}},
        {"no pin right", own, {false, true, true}, {true, true, true, true, false, false, true, true, true, false}},
        {"echo on its way",
         pending_echo(),
         {true, true, false},
         {false, false, true, true, false, false, false, false, true, false}},
        {"accepted echo",
         accepted,
         {true, false, false},
         {true, true, true, true, true, false, true, true, true, false}},
        {"someone else's, moderator",
         bobs,
         {false, true, false},
         {true, true, false, true, false, false, true, true, true, true}},
        {"someone else's, member",
         bobs,
         {false, false, false},
         {true, true, false, true, false, false, true, true, false, false}},
        {"image without caption",
         image(std::nullopt),
         {false, false, false},
         {true, true, false, false, false, false, true, true, false, false}},
        {"image with caption",
         image("подпись"),
         {false, false, false},
         {true, true, false, true, false, false, true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(opens_message_menu(c.message));
        // The entries are compared one by one so that a failure names the entry as well as the
        // case.
        const auto got = message_menu_entries(c.message, c.context);
        EXPECT_EQ(got.quick_reactions, c.want.quick_reactions);
        EXPECT_EQ(got.reply, c.want.reply);
        EXPECT_EQ(got.edit, c.want.edit);
        EXPECT_EQ(got.copy, c.want.copy);
        EXPECT_EQ(got.pin, c.want.pin);
        EXPECT_EQ(got.pinned, c.want.pinned);
        EXPECT_EQ(got.readers, c.want.readers);
        EXPECT_EQ(got.source, c.want.source);
        EXPECT_EQ(got.remove, c.want.remove);
        EXPECT_EQ(got.remove_as_moderator, c.want.remove_as_moderator);
    }
}

TEST(MessageMenu, ARedactedMessageOpensNothing) {
    // The shape of a message after redaction: its content is emptied and the redaction sits under
    // "unsigned".
    const auto redacted = message_of(
        {{"type", "m.room.message"},
         {"sender", kBob},
         {"origin_server_ts", 1},
         {"content", json::object()},
         {"unsigned", {{"redacted_because", {{"type", "m.room.redaction"}, {"sender", kBob}}}}}});
    // Makes sure the conversion really saw a redaction; otherwise the checks below would be about
    // a message with an empty body.
    ASSERT_TRUE(std::holds_alternative<kivo::content::MessageContent::Redacted>(redacted.content.kind));
    EXPECT_FALSE(opens_message_menu(redacted));
    // Asked directly, past opens_message_menu and with both rights granted, the entries still come
    // back off. The rule therefore holds for a caller that skips the first check.
    const auto none = message_menu_entries(redacted, {true, true, false});
    EXPECT_FALSE(none.reply || none.copy || none.remove || none.source);
}

TEST(MessageMenu, CopyTakesTheTextAsWritten) {
    struct Case {
        const char* name;
        MessageEntry message;
        std::optional<std::string> want;
    };
    // What is copied is the text a person wrote. A file's name does not count, and an event that
    // could not be decrypted has no text, so both give nullopt rather than an empty string.
    const std::vector<Case> cases = {
        {"text", text_from(kBob, "строка\nвторая"), "строка\nвторая"},
        {"emote without its star", message_of(event(kBob, {{"msgtype", "m.emote"}, {"body", "машет"}})), "машет"},
        {"notice", message_of(event(kBob, {{"msgtype", "m.notice"}, {"body", "бот"}})), "бот"},
        {"image caption", image("подпись"), "подпись"},
        {"image without caption", image(std::nullopt), std::nullopt},
        {"file caption",
         message_of(event(
             kBob, {{"msgtype", "m.file"}, {"body", "смотри"}, {"filename", "a.pdf"}, {"url", "mxc://example.org/f"}})),
         "смотри"},
        {"undecryptable",
         message_of(event(kBob, {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "x"}}, "m.room.encrypted")),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_copy_text(c.message), c.want);
    }
}

TEST(MessageMenu, QuoteMarksEveryLine) {
    // A blank line inside the text becomes a bare ">" so that the quote stays one block: "a\n\nb"
    // gives "> a", ">", "> b". The empty line at the end closes the quote; without it Markdown
    // would draw the text typed next into it. A carriage return is dropped with its line break,
    // and quoting a quote adds a level.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"одна", "> одна\n\n"},
        {"a\nb", "> a\n> b\n\n"},
        {"a\n\nb", "> a\n>\n> b\n\n"},
        {"a\r\nb", "> a\n> b\n\n"},
        {"> уже цитата", "> > уже цитата\n\n"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(quote_block(text), want) << text;
}

TEST(MessageMenu, KeysAndWhenTheyAreHandled) {
    const auto own = text_from(kMe);
    const auto bobs = text_from(kBob);
    const auto picture = image(std::nullopt);
    // The rows hold pointers, so the messages they name are locals that outlive the table.
    struct Case {
        const char* key;
        bool control;
        const MessageEntry* message;
        bool moderator;
        MenuKeyAction want;
    };
    // Control has to match exactly for every shortcut but Escape, which closes either way.
    // Moderation widens Delete to other people's messages but not Edit: Up on Bob's message stays
    // None even for a moderator.
    const std::vector<Case> cases = {
        {"r", true, &bobs, false, MenuKeyAction::Reply},
        {"r", false, &bobs, false, MenuKeyAction::None},
        {"c", true, &picture, false, MenuKeyAction::Copy},  // closes even with nothing to copy
        {"c", false, &own, false, MenuKeyAction::None},
        {"up", false, &own, false, MenuKeyAction::Edit},
        {"up", true, &own, false, MenuKeyAction::None},
        {"up", false, &bobs, true, MenuKeyAction::None},  // not editable: the key goes on
        {"delete", false, &own, false, MenuKeyAction::Delete},
        {"delete", false, &bobs, false, MenuKeyAction::None},
        {"delete", false, &bobs, true, MenuKeyAction::Delete},
        {"delete", true, &own, false, MenuKeyAction::None},
        {"escape", false, &bobs, false, MenuKeyAction::Close},
        {"escape", true, &bobs, false, MenuKeyAction::Close},
        {"x", true, &own, true, MenuKeyAction::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.control ? "+ctrl" : ""));
        EXPECT_EQ(message_menu_key(c.key, c.control, *c.message, c.moderator), c.want);
    }
}

TEST(RoomRights, ModerationFollowsTheOwnRankInGroupRoomsOnly) {
    using Member = kivo::backend::RoomMemberEntry;
    // Bob comes first with rank 0, the highest, so a check that looked at the first member instead
    // of the own one would wrongly grant the right in the "member" row.
    const auto with = [](std::uint8_t rank) { return std::vector<Member>{{kBob, "Bob", {}, 0}, {kMe, "Я", {}, rank}}; };
    struct Case {
        const char* name;
        bool direct;
        std::vector<Member> members;
        std::string own;
        bool want;
    };
    // A lower rank number means more power, and 2 is the last one that moderates. Where the own
    // rank is unknown the answer is no: an unloaded list grants nothing, and an empty own id must
    // not match a member whose id is empty too.
    const std::vector<Case> cases = {
        {"creator", false, with(0), kMe, true},
        {"admin", false, with(1), kMe, true},
        {"moderator", false, with(2), kMe, true},
        {"member", false, with(3), kMe, false},
        {"admin in a direct chat", true, with(1), kMe, false},
        {"members not loaded", false, {}, kMe, false},
        {"first entry decides", false, {{kMe, "Я", {}, 3}, {kMe, "Я", {}, 0}}, kMe, false},
        {"no signed-in user", false, {{"", "", {}, 0}}, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(can_moderate(c.direct, c.members, c.own), c.want) << c.name;
}

// A default LinkTarget is the answer for a link that leads nowhere. A Matrix link that does not
// parse gets it as well, instead of falling back to the browser or to the room without its event.
TEST(MessageLinks, OnlyWebAndMatrixLinksLeadAnywhere) {
    using K = LinkTarget::Kind;
    struct Case {
        const char* href;
        LinkTarget want;
    };
    // In a "matrix:" link the kind becomes the id's first character: "u" gives "@", "r" gives "#",
    // "roomid" gives "!" and "e" gives "$". So "MATRIX:r/lobby%3Aexample.org?via=example.org" has
    // its scheme matched without case, its query dropped and "%3A" decoded, which leaves
    // "#lobby:example.org". A matrix.to link carries that character itself, plain or encoded. Web
    // links are handed on exactly as written.
    const std::vector<Case> cases = {
        {"https://example.org/a?b=c", {K::Web, "https://example.org/a?b=c", {}}},
        {"HTTP://example.org", {K::Web, "HTTP://example.org", {}}},
        {"mailto:bob@example.org", {K::Web, "mailto:bob@example.org", {}}},
        {"javascript:alert(1)", {}},
        {"file:///etc/passwd", {}},
        {"ftp://example.org/x", {}},
        {"/relative/path", {}},
        {"", {}},
        {"matrix:u/bob:example.org", {K::User, "@bob:example.org", {}}},
        {"MATRIX:r/lobby%3Aexample.org?via=example.org", {K::Room, "#lobby:example.org", {}}},
        {"matrix:roomid/room:example.org/e/ev:example.org", {K::Room, "!room:example.org", "$ev:example.org"}},
        {"matrix:r/lobby:example.org/e/ev:example.org", {K::Room, "#lobby:example.org", "$ev:example.org"}},
        {"matrix:r/lobby:example.org/x/ev:example.org", {}},  // only "e" names an event
        {"matrix:u/bob:example.org/e/ev:example.org", {}},
        {"matrix:r/lobby", {}},  // no server part
        {"matrix:g/group:example.org", {}},
        {"matrix:", {}},
        {"https://matrix.to/#/@bob:example.org", {K::User, "@bob:example.org", {}}},
        {"https://matrix.to/#/%40bob%3Aexample.org", {K::User, "@bob:example.org", {}}},
        {"https://matrix.to/#/!room:example.org", {K::Room, "!room:example.org", {}}},
        {"https://matrix.to/#/!room:example.org/$ev:example.org?via=example.org",
         {K::Room, "!room:example.org", "$ev:example.org"}},
        {"https://matrix.to/#/%23lobby%3Aexample.org", {K::Room, "#lobby:example.org", {}}},
        {"https://matrix.to/#/@bob", {}},                            // not a user id
        {"https://matrix.to/#/!room:example.org/not-an-event", {}},  // the event part is not an event id
        {"https://matrix.to/#/@bob:example.org/$ev:example.org", {}},
        {"https://matrix.to/#/", {}},
        {"https://matrix.to/#/+group:example.org", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_link(c.href), c.want) << c.href;
}

TEST(ReactionTooltip, NamesOthersFirstThenYou) {
    // "@c:x" is left out on purpose, to show what a sender without a profile looks like.
    const std::map<std::string, MemberProfile> profiles = {
        {kMe, {"Я сам", std::string("mxc://example.org/me")}},
        {"@a:x", {"Аня", std::nullopt}},
        {"@b:x", {"Борис", std::string("mxc://example.org/b")}},
    };
    const auto names = [](const ReactionTooltip& t) {
        std::vector<std::string> out;
        for (const auto& p : t.people) out.push_back(p.display_name);
        return out;
    };

    // The own user is first among the senders here and must still come out last, as "Вы".
    auto t = reaction_tooltip_names("👍", true, 4, {kMe, "@a:x", "@b:x", "@c:x"}, kMe, profiles);
    EXPECT_EQ(names(t), (std::vector<std::string>{"Аня", "Борис", "@c:x", "Вы"}));
    EXPECT_EQ(t.people[1].avatar_url, "mxc://example.org/b");
    EXPECT_EQ(t.people[2].avatar_url, std::nullopt);  // not a member: the id and initials
    EXPECT_EQ(t.people[3].avatar_url, "mxc://example.org/me");
    EXPECT_EQ(t.more(), 0u);

    // The own user and eleven others make twelve, against eight places. Others fill the places
    // first, so the own user falls off the end, and 12 - 8 leaves four in more().
    std::vector<std::string> twelve = {kMe};
    for (int i = 0; i < 11; ++i) twelve.push_back("@u" + std::to_string(i) + ":x");
    t = reaction_tooltip_names("🎉", true, 12, twelve, kMe, profiles);
    ASSERT_EQ(t.people.size(), 8u);
    EXPECT_EQ(t.people.front().user_id, "@u0:x");
    EXPECT_EQ(t.people.back().user_id, "@u7:x");  // the own user is only counted
    EXPECT_EQ(t.more(), 4u);

    t = reaction_tooltip_names("❤️", true, 5, {"@a:x", "@b:x"}, kMe, profiles);
    EXPECT_EQ(t.more(), 3u);  // the count says more than the list of senders

    // An empty own id means no one is signed in, so this sender keeps the profile's name.
    t = reaction_tooltip_names("😂", true, 1, {kMe}, "", profiles);
    EXPECT_EQ(names(t), (std::vector<std::string>{"Я сам"}));  // without a signed-in user nobody is "Вы"

    t = reaction_tooltip_names("🙏", true, 0, {}, kMe, profiles);
    EXPECT_TRUE(t.people.empty());
    EXPECT_EQ(t.more(), 0u);
}

TEST(ReactionTooltip, VoteCountsTakeTheRussianPlural) {
    // The last digit picks the form: 1 takes "голос", 2 to 4 take "голоса", the rest "голосов".
    // Numbers ending in 11 to 14 are the exception and take "голосов", which is why 21 and 101
    // differ from 11 and 111, and 104 from 112.
    const std::vector<std::pair<std::uint64_t, const char*>> cases = {
        {1, "голос"},    {21, "голос"},   {101, "голос"},  {2, "голоса"},    {3, "голоса"},
        {4, "голоса"},   {22, "голоса"},  {104, "голоса"}, {0, "голосов"},   {5, "голосов"},
        {11, "голосов"}, {12, "голосов"}, {14, "голосов"}, {111, "голосов"}, {112, "голосов"},
    };
    for (const auto& [n, word] : cases) EXPECT_EQ(vote_count_text(n), std::to_string(n) + " " + word);
}

namespace {

// Gives a message row its receipts. Times belong to readers by position, and the lengths are not
// checked here, so a test can leave a time out. The row must hold a message, or std::get throws.
TimelineEntry with_receipts(TimelineEntry row, std::vector<std::string> readers, std::vector<std::uint64_t> times) {
    // The entry is behind a pointer, so a copy is changed and put into a new Message rather than
    // writing through the old one.
    auto m = *std::get<TimelineEntry::Message>(row.kind).entry;
    m.readers.assign(readers.begin(), readers.end());
    m.read_times = std::move(times);
    row.kind = TimelineEntry::Message(std::move(m));
    return row;
}

}  // namespace

TEST(EventDetails, ReadersComeFromThisAndEveryLaterMessage) {
    using timeline_fixtures::text;
    const std::map<std::string, MemberProfile> profiles = {{"@a:x", {"Аня", std::string("mxc://x/a")}}};
    // Traced for "msg": "old" lies before it and is skipped, and the day row has no receipts.
    // "@a:x" appears at 10 and again at 40 on a later message, so 40 counts. The time 0 of "@c:x"
    // means unknown, and "@e:x" has no time at its position, so it is not listed.
    const std::vector<TimelineEntry> rows = {
        with_receipts(text("old", "@z:x", 1), {"@q:x"}, {5}),  // before the message: not a reader of it
        with_receipts(text("msg", kBob, 2), {"@a:x", kBob}, {10, 11}),
        timeline_fixtures::day("day", 3),
        with_receipts(text("later", "@z:x", 4), {"@c:x", "@a:x"}, {0, 40}),
        with_receipts(text("newest", "@z:x", 5), {"@d:x", "@e:x"}, {50}),  // a time is missing: one pair
    };
    const auto readers = message_readers(rows, "msg", profiles);
    ASSERT_TRUE(readers);
    // The expected order follows the rows from the newest back, and within a row the order of its
    // receipts. That is how "@c:x", with no time, stands between 50 and 40. An id without a
    // profile serves as its own display name.
    const std::vector<ReaderRow> want = {
        {50, "@d:x", "@d:x", std::nullopt},
        {std::nullopt, "@c:x", "@c:x", std::nullopt},   // a receipt without a time
        {40, "@a:x", "Аня", std::string("mxc://x/a")},  // the newest receipt wins
    };
    EXPECT_EQ(*readers, want);  // the sender's own receipt is never listed

    EXPECT_EQ(message_readers(rows, "newest", profiles)->size(), 1u);
    // Nullopt says there is no such message, while an empty list, as for "only" below, says that
    // nobody has read it yet. Callers have to keep the two apart.
    EXPECT_FALSE(message_readers(rows, "day", profiles));  // not a message
    EXPECT_FALSE(message_readers(rows, "gone", profiles));
    const std::vector<TimelineEntry> quiet = {text("only", kBob, 1)};
    EXPECT_EQ(message_readers(quiet, "only", profiles), std::vector<ReaderRow>{});
}

TEST(RoomRights, PacksAndRolesFromThePowerLevels) {
    using kivo::roles::PowerLevelContext;
    // Wrapped in an optional because nullopt stands for power levels that could not be loaded.
    const auto context = [](json levels, std::set<std::string> creators = {}) {
        PowerLevelContext c;
        c.power_levels = std::move(levels);
        c.own_user_id = kMe;
        c.creators = std::move(creators);
        return std::optional<PowerLevelContext>(std::move(c));
    };
    const auto at = [](std::int64_t own, json extra = json::object()) {
        json l = {{"users", {{kMe, own}}}};
        // The merge replaces whole top-level keys, so an extra with its own "users" would drop the
        // level set above.
        l.update(extra);
        return l;
    };
    struct Case {
        const char* name;
        std::optional<PowerLevelContext> context;
        ComputedRights want;
    };
    // The first expected value is a count of roles, given only when the own level reaches the one
    // needed to change m.room.power_levels; the second is the right to manage packs. Both need 50
    // unless "events" says otherwise: with 100 set for power levels, a user at 99 still manages
    // packs but gets no roles. The count is 4 in a room with creators and 3 without, and a creator
    // passes even with level 0.
    const std::vector<Case> cases = {
        {"load failed", std::nullopt, {std::nullopt, false}},
        {"creator whatever users says", context(at(0, {{"events", {{"m.room.power_levels", 100}}}}), {kMe}), {4, true}},
        {"packs need 50: at 50", context(at(50)), {3, true}},
        {"packs need 50: at 49", context(at(49)), {std::nullopt, false}},
        {"packs open to all", context(at(0, {{"events", {{"im.ponies.room_emotes", 0}}}})), {std::nullopt, true}},
        {"negative never reaches 0",
         context(at(-1, {{"events", {{"im.ponies.room_emotes", 0}, {"m.room.power_levels", 0}}}})),
         {std::nullopt, false}},
        {"exactly the power-levels level", context(at(100, {{"events", {{"m.room.power_levels", 100}}}})), {3, true}},
        {"one below it", context(at(99, {{"events", {{"m.room.power_levels", 100}}}})), {std::nullopt, true}},
        {"standard levels with creators", context(at(100), {"@founder:x"}), {4, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(computed_rights(c.context), c.want) << c.name;
}
