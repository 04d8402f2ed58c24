// Rules of the backend operations that need no server: Markdown detection, message contents,
// item ids, notification age and text, room-list filters.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include <qcoro/qcorotask.h>

#include "backend/notifications.h"
#include "backend/room_list.h"
#include "backend/room_ops.h"
#include "backend/send.h"
#include "backend/timeline.h"

using namespace kivo::backend;
using json = nlohmann::ordered_json;

// Each expected html is the complete output of render_markdown, so line breaks and entities count.
// A text that renders to one paragraph comes back without its p element, while two paragraphs
// separated by a blank line both keep theirs.
TEST(Markdown, DecidesWhetherTheTextHasMarkdownAndRendersWithoutAWrappingParagraph) {
    struct Case {
        std::string text;
        bool markdown;
        std::string html;
    };
    // Single line breaks, with or without a carriage return, and a bare ampersand leave a text
    // plain. A backslash escape, a written entity or a final newline is enough to make it
    // markdown, because rendering then changes the text. Once a text counts as markdown, an
    // ordinary line break inside it becomes a br element, as in the case with bold a followed by
    // b.
    const std::vector<Case> cases = {
        {"привет", false, ""},
        {"one\ntwo", false, ""},
        {"one\r\ntwo", false, ""},
        {"fish & chips", false, ""},
        {"**bold** word", true, "<strong>bold</strong> word"},
        {"one\n\ntwo", true, "<p>one</p>\n<p>two</p>\n"},
        {"# Title", true, "<h1>Title</h1>\n"},
        {"a\\*b", true, "a*b"},
        {"fish &amp; chips", true, "fish &amp; chips"},
        {"~~gone~~", true, "<del>gone</del>"},
        {"line one  \nline two", true, "line one<br />\nline two"},
        {"**a**\nb", true, "<strong>a</strong><br />\nb"},
        {"| a | b |\n|---|---|\n| 1 | 2 |", true, ""},
        {"trailing\n", true, "trailing"},
    };
    for (const auto& c : cases) {
        auto md = render_markdown(c.text);
        EXPECT_EQ(md.has_markdown, c.markdown) << c.text;
        // An empty expected html skips the comparison. That covers the plain texts and the table,
        // whose output is looked at after the loop.
        if (c.markdown && !c.html.empty()) {
            EXPECT_EQ(md.html, c.html) << c.text;
        }
    }
    // Only the presence of a table element is required, so the whitespace and cell layout of the
    // rendered table may change without breaking the test.
    auto table = render_markdown("| a | b |\n|---|---|\n| 1 | 2 |");
    EXPECT_NE(table.html.find("<table>"), std::string::npos) << table.html;
}

TEST(TextContent, AlwaysCarriesMentionsSortedWithoutRepeats) {
    auto plain = text_message_content("hello", {}, false);
    // An ordered_json object compares its keys in order, so this also fixes msgtype, body,
    // m.mentions as the sequence. With no users and no room mention the mentions object is still
    // there, but empty.
    EXPECT_EQ(plain, json::parse(R"({"msgtype":"m.text","body":"hello","m.mentions":{}})"));
    // The user ids arrive as b, a, b and must leave as a, b. The last argument adds the room flag
    // after them.
    auto mentioned = text_message_content("**hi**", {"@b:x", "@a:x", "@b:x"}, true);
    EXPECT_EQ(mentioned["m.mentions"], json::parse(R"({"user_ids":["@a:x","@b:x"],"room":true})"));
    EXPECT_EQ(mentioned["format"], "org.matrix.custom.html");
    EXPECT_EQ(mentioned["formatted_body"], "<strong>hi</strong>");
    // The body goes out exactly as typed.
    EXPECT_EQ(text_content("  spaced  ")["body"], "  spaced  ");
    // Unlike text_message_content, text_content leaves the mentions key out altogether instead of
    // writing an empty object.
    EXPECT_FALSE(text_content("plain edit").contains("m.mentions"));
}

TEST(ItemIds, EventIdsFollowTheGrammarAndKeepTheirText) {
    // The part after the first colon is optional, but once the colon is there a valid server name
    // must follow: a host, a host with a port, or a bracketed IPv6 address. The dollar sign alone
    // is not an id.
    const std::vector<std::pair<std::string, bool>> ids = {
        {"$abc", true},
        {"$abc:example.org", true},
        {"$abc:example.org:8448", true},
        {"$abc:[::1]:80", true},
        {"abc", false},
        {"$abc:", false},
        {"$", false},
        {"", false},
        {"$abc:bad_server!", false},
    };
    for (const auto& [text, ok] : ids) {
        EXPECT_EQ(is_event_id(text), ok) << text;
        // Ids that fail to parse skip the round trip. For the others, wrapping in ItemId and
        // turning back into text must give the same characters.
        if (auto id = mx::EventId::parse(text)) {
            EXPECT_EQ(mx::item_id_str(mx::ItemId{*id}), text);
        }
    }
    // A transaction id goes through the same ItemId wrapper and needs neither a leading dollar
    // sign nor a server name.
    EXPECT_EQ(mx::item_id_str(mx::ItemId{*mx::TransactionId::parse("Zx9-local")}), "Zx9-local");
}

TEST(Notifications, OldEventsAreJudgedByAgeThenByTimestamp) {
    const std::int64_t start = 1'000'000;
    struct Case {
        json event;
        std::int64_t elapsed;
        bool old;
    };
    // With 1000 elapsed, age 6000 is still fresh and 6001 is old, so the limit itself counts as
    // fresh. A negative elapsed time must not add to the age. An age that is absent, negative or
    // not a number gives way to origin_server_ts, which is old only when below start: 999999 is,
    // 1000000 is not. If neither value is usable, the event counts as fresh.
    const std::vector<Case> cases = {
        {json::parse(R"({"unsigned":{"age":4000}})"), 1000, false},
        {json::parse(R"({"unsigned":{"age":6000}})"), 1000, false},
        {json::parse(R"({"unsigned":{"age":6001}})"), 1000, true},
        {json::parse(R"({"unsigned":{"age":7000}})"), 1000, true},
        {json::parse(R"({"unsigned":{"age":4000}})"), -3000, false},  // a start in the future
        {json::parse(R"({"origin_server_ts":999999})"), 0, true},
        {json::parse(R"({"origin_server_ts":1000000})"), 0, false},
        {json::parse(R"({"unsigned":{"age":-5},"origin_server_ts":999999})"), 0, true},
        {json::parse(R"({"unsigned":{"age":"7000"},"origin_server_ts":1000001})"), 0, false},
        {json::parse(R"({"unsigned":[],"origin_server_ts":"x"})"), 0, false},
        {json::parse(R"({})"), 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_old_event(c.event, start, c.elapsed), c.old) << c.event.dump();
}

TEST(Notifications, BodyAndMentionFollowTheEvent) {
    const std::string me = "@me:x";
    struct Case {
        json event;
        bool invite;
        std::string body;
        bool mention;
    };
    // The quoted reply lines are cut before the text is shown, and a user id in the remaining body
    // counts as a mention even without m.mentions. An image shows its body only when that differs
    // from the filename; otherwise a fixed label is used. A number among user_ids is skipped
    // without losing the valid id after it. A body or content of the wrong type yields the generic
    // text, and an invite always counts as a mention here.
    const std::vector<Case> cases = {
        {json::parse(R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"hi"}})"), false, "hi", false},
        {json::parse(R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"> quoted\n\nhey @me:x"}})"),
         false, "hey @me:x", true},
        {json::parse(R"({"type":"m.sticker","content":{"body":"cat"}})"), false, "Стикер", false},
        {json::parse(R"({"type":"m.room.message","content":{"msgtype":"m.image","body":"a.png","filename":"a.png"}})"),
         false, "Фото", false},
        {json::parse(R"({"type":"m.room.message","content":{"msgtype":"m.image","body":"sunset","filename":"a.png"}})"),
         false, "sunset", false},
        {json::parse(R"({"type":"m.room.message","content":{"body":"all","m.mentions":{"room":true}}})"), false, "all",
         true},
        {json::parse(R"({"type":"m.room.message","content":{"body":"x","m.mentions":{"user_ids":[1,"@me:x"]}}})"),
         false, "x", true},
        {json::parse(R"({"type":"m.room.message","content":{"body":7}})"), false, "Новое сообщение", false},
        {json::parse(R"({"type":"m.room.message","content":"nope"})"), false, "Новое сообщение", false},
        {json::parse(R"({"type":"m.room.member","content":{"membership":"invite"}})"), true, "Приглашение в комнату",
         true},
    };
    for (const auto& c : cases) {
        auto text = notification_text(c.event, me, c.invite);
        EXPECT_EQ(text.body, c.body) << c.event.dump();
        EXPECT_EQ(text.mentions_me, c.mention) << c.event.dump();
    }
}

// The library already leaves out our own events; the handler holds the rule on its own too, since
// another device of ours may send what the push rules would let through.
TEST(Notifications, TheHandlerDropsOwnEventsAndPassesOthers) {
    const std::string me = "@me:x";
    struct Case {
        const char* sender;
        bool notice;
    };
    // The sender is compared as a whole id: @me:x.org merely begins like our own id and still
    // produces a notice, as does an empty sender.
    const Case cases[] = {{"@me:x", false}, {"@bob:x", true}, {"@me:x.org", true}, {"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        auto [tx, rx] = kivo::make_channel<NotificationNotice>();
        const auto now = std::chrono::steady_clock::now();
        // The start time equals the event's origin_server_ts, and the event carries no age, so it
        // is not old and the sender alone decides the outcome.
        auto context = std::make_shared<const NotificationContext>(NotificationContext{me, 1'000'000, now, tx});
        json event = json::parse(R"({"type":"m.room.message","origin_server_ts":1000000,
                                     "content":{"msgtype":"m.text","body":"hi"}})");
        event["sender"] = c.sender;
        mx::Notification n{"!r:x", {}, mx::TimelineNotification{event}};
        auto task = handle_notification(std::move(n), nullptr, context);
        // The handler is a coroutine; waitFor keeps the event loop running until it finishes, so
        // the channel can be read right after.
        QCoro::waitFor(std::move(task));
        // This read does not wait, so an empty result means that the handler sent nothing.
        auto notice = rx.try_next();
        ASSERT_EQ(notice.has_value(), c.notice);
        if (notice) EXPECT_EQ(notice->body, "hi");
    }
}

TEST(Quotes, TextOfAQuotedEvent) {
    // A missing content, or an event that is not an object, reads as deleted. An empty content
    // object is different and gives the generic message text below.
    EXPECT_EQ(quote_text(json::parse(R"({"type":"m.room.message"})")), "Сообщение удалено");
    EXPECT_EQ(quote_text(json::parse(R"([1])")), "Сообщение удалено");
    EXPECT_EQ(quote_text(json::parse(R"({"type":"m.room.encrypted","content":{"ciphertext":"x"}})")),
              "🔒 Зашифрованное сообщение");
    EXPECT_EQ(quote_text(json::parse(R"({"type":"m.room.message","content":{}})")), "Сообщение");
    EXPECT_EQ(quote_text(json::parse(
                  R"({"type":"m.room.message","content":{"msgtype":"m.image","body":"p.jpg","filename":"p.jpg"}})")),
              "Фото");
    // A quote of a reply drops that reply's own quoted lines, so quotes do not nest.
    EXPECT_EQ(quote_text(json::parse(R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"> a\n\nb"}})")),
              "b");
}

TEST(Members, RankByCreatorAndPowerLevelAndNameByLocalpart) {
    // Levels from 100 up give rank 1, 50 to 99 rank 2, and anything lower, negatives included,
    // rank 3. An unset level gives rank 0.
    const std::vector<std::pair<std::optional<std::int64_t>, MemberRank>> levels = {
        {100, 1}, {150, 1}, {99, 2}, {50, 2}, {49, 3}, {0, 3}, {-10, 3}, {std::nullopt, 0}};
    for (const auto& [level, rank] : levels) {
        mx::RoomMember m;
        m.power_level = level;
        EXPECT_EQ(member_rank(m), rank);
    }
    mx::RoomMember creator;
    // The creator flag outweighs the level: level 0 alone would give rank 3.
    creator.is_creator = true;
    creator.power_level = 0;
    EXPECT_EQ(member_rank(creator), 0);
    // The leading at sign and everything from the colon on are removed; either may be missing.
    EXPECT_EQ(user_localpart("@bob:example.org"), "bob");
    EXPECT_EQ(user_localpart("@bob"), "bob");
    EXPECT_EQ(user_localpart("bob"), "bob");
}

namespace {

class Rooms : public mx::RoomLookup {
public:
    std::map<std::string, std::shared_ptr<const mx::RoomInfo>> known;
    // An id that is not in the map gives null, which is how the filters meet a successor they know
    // nothing about.
    std::shared_ptr<const mx::RoomInfo> info(const std::string& room_id) const override {
        auto it = known.find(room_id);
        return it == known.end() ? nullptr : it->second;
    }
};

// Without a third argument the room has no successor, so it has not been upgraded.
mx::RoomInfo room(std::string id, mx::RoomState state, std::optional<std::string> successor = {}) {
    mx::RoomInfo info;
    info.room_id = std::move(id);
    info.state = state;
    info.successor = std::move(successor);
    return info;
}

}  // namespace

TEST(RoomListFilters, HideLeftRoomsAndOldVersionsOfUpgradedRooms) {
    using S = mx::RoomState;
    Rooms rooms;
    for (auto [id, state] : {std::pair{"!joined:x", S::Joined},
                             {"!invited:x", S::Invited},
                             {"!left:x", S::Left},
                             {"!banned:x", S::Banned},
                             {"!knocked:x", S::Knocked}})
        rooms.known[id] = std::make_shared<mx::RoomInfo>(room(id, state));
    const auto filter = room_list_filters();
    struct Case {
        mx::RoomInfo info;
        bool shown;
    };
    // Left and banned rooms are hidden whatever their successor. A joined room is hidden once its
    // successor is joined, left or banned, but stays visible while the successor is invited,
    // knocked or unknown. For an invited room, an invited successor is already enough to hide it.
    const std::vector<Case> cases = {
        {room("!a:x", S::Joined), true},
        {room("!a:x", S::Invited), true},
        {room("!a:x", S::Knocked), true},
        {room("!a:x", S::Left), false},
        {room("!a:x", S::Banned), false},
        {room("!a:x", S::Joined, "!joined:x"), false},
        {room("!a:x", S::Joined, "!invited:x"), true},
        {room("!a:x", S::Joined, "!knocked:x"), true},
        {room("!a:x", S::Joined, "!left:x"), false},
        {room("!a:x", S::Joined, "!banned:x"), false},
        {room("!a:x", S::Joined, "!unknown:x"), true},
        {room("!a:x", S::Invited, "!invited:x"), false},
        {room("!a:x", S::Invited, "!unknown:x"), true},
        {room("!a:x", S::Left, "!unknown:x"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter(c.info, rooms), c.shown)
            << c.info.room_id << " " << static_cast<int>(c.info.state) << " " << c.info.successor.value_or("-");
    // An empty filter passes every room; the first failing predicate ends the evaluation.
    EXPECT_TRUE(RoomListFilters({})(room("!a:x", S::Left), rooms));
    // Both predicates raise the same counter, captured by reference. Had the second one run after
    // the first returned false, the count would be 2.
    int asked = 0;
    RoomListFilters counted({[&](const mx::RoomInfo&, const mx::RoomLookup&) {
                                 ++asked;
                                 return false;
                             },
                             [&](const mx::RoomInfo&, const mx::RoomLookup&) {
                                 ++asked;
                                 return true;
                             }});
    EXPECT_FALSE(counted(room("!a:x", S::Joined), rooms));
    EXPECT_EQ(asked, 1);
}
