// Timeline items built from events directly: content kinds, aggregations and their checks,
// receipts, read marker and date dividers; and the keyed list changes they turn into.
#include <map>

#include <gtest/gtest.h>

#include "matrix/client/timeline_build.h"
#include "matrix/client/timeline_diff.h"
#include "matrix/core/json.h"

namespace {

using json = nlohmann::ordered_json;
using namespace mx;

constexpr const char* kRoom = "!room:localhost";
constexpr const char* kMe = "@me:localhost";
// Milliseconds in a day, the unit of origin_server_ts. The default times below, such as 1000 and
// 2000, all fall on day 0, so tests that ignore dates get a single divider.
constexpr std::int64_t kDay = 86400000;

// No room_id is set here. The edits built with this helper still count, so an event without a
// room_id must not be taken for one from another room.
json ev(const std::string& id, const std::string& sender, const std::string& type, json content,
        std::int64_t ts = 1000) {
    return json{{"event_id", id}, {"sender", sender}, {"type", type}, {"origin_server_ts", ts}, {"content", content}};
}
json text(const std::string& id, const std::string& sender, const std::string& body, std::int64_t ts = 1000) {
    return ev(id, sender, "m.room.message", {{"msgtype", "m.text"}, {"body", body}}, ts);
}
// The outer body carries the "* " fallback and m.new_content the real text. Tests expect "hello",
// not "* hello", so a pass shows that m.new_content was read.
json edit(const std::string& id, const std::string& sender, const std::string& target, const std::string& body,
          std::int64_t ts = 2000) {
    return ev(id, sender, "m.room.message",
              {{"msgtype", "m.text"},
               {"body", "* " + body},
               {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
               {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}},
              ts);
}
// The default time of 2000 lies after the 1000 of text(), so a reaction normally follows its
// target. The same holds for edits, and redactions come later still at 3000.
json reaction(const std::string& id, const std::string& sender, const std::string& target, const std::string& key,
              std::int64_t ts = 2000) {
    return ev(id, sender, "m.reaction",
              {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", key}}}}, ts);
}
// The target is named inside content, not at the top level of the event.
json redaction(const std::string& id, const std::string& sender, const std::string& target, std::int64_t ts = 3000) {
    return ev(id, sender, "m.room.redaction", {{"redacts", target}}, ts);
}

// The room that the builds in this file see unless a test passes its own context. Users who are
// not in the levels table, such as Bob, Carol and Eve, get the default level, which is below the
// 50 that redacting others needs.
TimelineContext context() {
    TimelineContext ctx;
    ctx.room_id = kRoom;
    ctx.own_user_id = kMe;
    // Alice created the room; Mod may redact others' events.
    json levels = {{"users", {{"@alice:localhost", 100}, {"@mod:localhost", 50}}}, {"redact", 50}};
    ctx.power_levels = PowerLevels::from_state(&levels, "@alice:localhost", {});
    // Rounds down for negative times too. For ts = -1 the second branch gives (-1 - 86400000 + 1)
    // / 86400000 = -1, where plain integer division would cut to 0 and merge the day before the
    // epoch with the day after it.
    ctx.day_of = [](std::int64_t ts) { return ts >= 0 ? ts / kDay : (ts - kDay + 1) / kDay; };
    return ctx;
}

// Runs the builder on plain values. The events go in timeline order, while relations stand for
// events known to exist but outside the window, so they can affect items without having a place in
// the list.
std::vector<BuiltItem> build(const std::vector<json>& events, const std::vector<json>& relations = {},
                             const std::vector<LocalEcho>& echoes = {}, TimelineContext ctx = context()) {
    // The builder takes pointers, and these point into the caller's vectors. Those are not resized
    // here, so the pointers stay valid for the whole call.
    std::vector<const json*> e, r;
    for (const auto& x : events) e.push_back(&x);
    for (const auto& x : relations) r.push_back(&x);
    return build_timeline_items(e, r, echoes, ctx);
}

// Returns a pointer into items, so the vector must outlive it; keep the result of build() in a
// variable when the pointer is used in a later statement. An unknown key gives nullptr.
const EventItem* find(const std::vector<BuiltItem>& items, const std::string& key) {
    for (const auto& b : items)
        if (b.key == key) return b.item.event();
    return nullptr;
}

// The keys in list order, dividers and markers included, so one comparison checks both which items
// exist and where they stand.
std::vector<std::string> keys(const std::vector<BuiltItem>& items) {
    std::vector<std::string> out;
    for (const auto& b : items) out.push_back(b.key);
    return out;
}

// An edit changes the message when it has the same sender, the same event type, the same room and
// an object as m.new_content. The cases break these conditions one at a time and expect the
// original "hi" to stay.
TEST(TimelineBuild, EditsCountOnlyFromTheOriginalSender) {
    struct Case {
        const char* what;
        std::vector<json> events;
        std::string body;
        bool edited;
    };
    // In "latest valid wins" all three edits share the time 2000, so time alone cannot pick the
    // winner. $e3 comes last in the list, and Eve's $e2 between the two valid ones must not
    // disturb the choice.
    const std::vector<Case> cases = {
        {"valid", {text("$a", "@bob:localhost", "hi"), edit("$e", "@bob:localhost", "$a", "hello")}, "hello", true},
        {"forged by another user",
         {text("$a", "@bob:localhost", "hi"), edit("$e", "@eve:localhost", "$a", "pwned")},
         "hi",
         false},
        {"latest valid wins",
         {text("$a", "@bob:localhost", "hi"), edit("$e1", "@bob:localhost", "$a", "one"),
          edit("$e2", "@eve:localhost", "$a", "forged"), edit("$e3", "@bob:localhost", "$a", "two")},
         "two",
         true},
        {"without new content",
         {text("$a", "@bob:localhost", "hi"), ev("$e", "@bob:localhost", "m.room.message",
                                                 {{"msgtype", "m.text"},
                                                  {"body", "* x"},
                                                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}})},
         "hi",
         false},
        {"other event type",
         {text("$a", "@bob:localhost", "hi"), ev("$e", "@bob:localhost", "m.sticker",
                                                 {{"body", "s"},
                                                  {"m.new_content", {{"msgtype", "m.text"}, {"body", "x"}}},
                                                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}})},
         "hi",
         false},
        {"new content of the wrong type",
         {text("$a", "@bob:localhost", "hi"), ev("$e", "@bob:localhost", "m.room.message",
                                                 {{"msgtype", "m.text"},
                                                  {"body", "* x"},
                                                  {"m.new_content", "text"},
                                                  {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", "$a"}}}})},
         "hi",
         false},
        {"from another room",
         {text("$a", "@bob:localhost", "hi"),
          [] {
              // The room has to be added by hand because ev() leaves it out. It differs from
              // kRoom, which alone makes this otherwise valid edit count for nothing.
              json e = edit("$e", "@bob:localhost", "$a", "elsewhere");
              e["room_id"] = "!other:localhost";
              return e;
          }()},
         "hi",
         false},
    };
    for (const auto& c : cases) {
        auto items = build(c.events);
        const EventItem* a = find(items, "$a");
        // ASSERT ends the whole test, which is needed here because the next lines dereference the
        // pointer. The EXPECT checks after it let the other cases run, and c.what tells which one
        // failed.
        ASSERT_NE(a, nullptr) << c.what;
        ASSERT_NE(a->message(), nullptr) << c.what;
        EXPECT_EQ(a->message()->body, c.body) << c.what;
        EXPECT_EQ(a->msg_like()->is_edited, c.edited) << c.what;
        // The raw JSON of the edit must be present exactly when is_edited is set; a rejected edit
        // must not leave its source behind.
        EXPECT_EQ(a->latest_edit_json.has_value(), c.edited) << c.what;
        // Edits never get items of their own.
        EXPECT_EQ(items.size(), 2u) << c.what;  // date divider + the message
    }
}

// Bob may redact because the event is his, although he has no level of his own. Mod has 50,
// exactly the redact level, so reaching the level is enough. Eve has neither ground.
TEST(TimelineBuild, RedactionsNeedTheSenderOrTheRight) {
    struct Case {
        const char* what;
        std::string redactor;
        bool redacted;
    };
    const std::vector<Case> cases = {
        {"own event", "@bob:localhost", true},
        {"moderator", "@mod:localhost", true},
        {"room creator by level", "@alice:localhost", true},
        {"anyone else", "@eve:localhost", false},
    };
    for (const auto& c : cases) {
        // The reaction and the edit are both valid and come before the redaction. They show up
        // when it is refused, so their absence in the other cases is its effect and not a fault in
        // the input.
        auto items = build({text("$a", "@bob:localhost", "hi"), reaction("$r", "@carol:localhost", "$a", "👍"),
                            edit("$e", "@bob:localhost", "$a", "edited"), redaction("$x", c.redactor, "$a")});
        const EventItem* a = find(items, "$a");
        ASSERT_NE(a, nullptr) << c.what;
        EXPECT_EQ(a->is_redacted(), c.redacted) << c.what;
        // A redacted event loses its reactions and edits.
        EXPECT_EQ(a->reactions.empty(), c.redacted) << c.what;
        EXPECT_EQ(a->latest_edit_json.has_value(), !c.redacted) << c.what;
    }
}

// The redaction's time of 900 is earlier than its target's 1000, so it must apply by the id it
// names and not by coming after the message.
TEST(TimelineBuild, RedactionKnownBeforeItsTargetApplies) {
    // The redaction is outside the window (the cache's relations of the target).
    auto items = build({text("$a", "@bob:localhost", "hi")}, {redaction("$x", "@bob:localhost", "$a", 900)});
    ASSERT_NE(find(items, "$a"), nullptr);
    EXPECT_TRUE(find(items, "$a")->is_redacted());
}

// Four people react with 👍, Carol twice, and Erin's is redacted, which leaves Carol, Dave and the
// echo. 🎉 has Dave alone, so one user may appear under several keys. Frank's reaction has no key
// and forms no group.
TEST(TimelineBuild, ReactionsGroupedOncePerSenderAndKey) {
    // A reaction of our own that is still being sent. It has no event id yet, and its sender is
    // the own_user_id of the context.
    LocalEcho mine;
    mine.transaction_id = "txn1";
    mine.event_type = "m.reaction";
    mine.content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}, {"key", "👍"}}}};
    mine.created_ts = 5000;
    auto items = build(
        {text("$a", "@bob:localhost", "hi"), reaction("$r1", "@carol:localhost", "$a", "👍", 2000),
         reaction("$r2", "@carol:localhost", "$a", "👍", 2100), reaction("$r3", "@dave:localhost", "$a", "🎉", 2200),
         reaction("$r4", "@dave:localhost", "$a", "👍", 2300), reaction("$r5", "@erin:localhost", "$a", "👍", 2400),
         redaction("$x", "@erin:localhost", "$r5"),
         ev("$bad", "@frank:localhost", "m.reaction",
            {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$a"}}}})},
        {}, {mine});
    const EventItem* a = find(items, "$a");
    ASSERT_NE(a, nullptr);
    // The size is asserted before indexing, here and for the senders below, because an index past
    // the end would be undefined behaviour and not a clean test failure.
    ASSERT_EQ(a->reactions.size(), 2u);
    EXPECT_EQ(a->reactions[0].key, "👍");
    ASSERT_EQ(a->reactions[0].senders.size(), 3u);  // carol once, dave, our echo; erin's was redacted
    EXPECT_EQ(a->reactions[0].senders[0].user_id, "@carol:localhost");
    // Of Carol's two equal reactions the first one, $r1, is kept, so $r2 adds no sender and does
    // not replace the item id.
    EXPECT_EQ(a->reactions[0].senders[0].item_id, "$r1");
    EXPECT_EQ(a->reactions[0].senders[1].user_id, "@dave:localhost");
    EXPECT_TRUE(a->reactions[0].senders[2].is_local);
    // The plain transaction id, without the "txn:" prefix that the list key of a message echo has.
    EXPECT_EQ(a->reactions[0].senders[2].item_id, "txn1");
    EXPECT_EQ(a->reactions[1].key, "🎉");
}

// The three answers get the ids a1, a2 and a3 by position, so a vote for a1 means Pizza. Their
// number is within the accepted range, which is why the result can be dereferenced without a
// check.
json poll_start(const std::string& id, const std::string& sender, std::int64_t max = 1) {
    auto content = make_poll_start_content("Lunch?", {"Pizza", "Soup", "Salad"}, PollState::Kind::Disclosed,
                                           static_cast<std::uint64_t>(max));
    return ev(id, sender, "org.matrix.msc3381.poll.start", *content, 1000);
}
// Builds either form of a response. The unstable one nests the ids under its own type name as
// "answers"; the stable one puts them directly in m.selections. A braced argument such as {"a1"}
// arrives as a JSON array.
json vote(const std::string& id, const std::string& sender, const std::string& poll, json answers, std::int64_t ts,
          bool stable = false) {
    json content = stable ? json{{"m.selections", answers}}
                          : json{{"org.matrix.msc3381.poll.response", {{"answers", answers}}}};
    // Both forms point to the poll in the same way, so the relation is added once, after the form
    // has been chosen.
    content["m.relates_to"] = {{"rel_type", "m.reference"}, {"event_id", poll}};
    return ev(id, sender, stable ? "m.poll.response" : "org.matrix.msc3381.poll.response", content, ts);
}
// Anyone can build an end event here; whether it closes the poll depends on the sender, as the
// tally test shows.
json poll_end(const std::string& id, const std::string& sender, const std::string& poll, std::int64_t ts) {
    return ev(id, sender, "org.matrix.msc3381.poll.end",
              {{"org.matrix.msc3381.poll.end", json::object()},
               {"org.matrix.msc1767.text", "Ended"},
               {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", poll}}}},
              ts);
}

// Two rules meet here: a person's newest response replaces the earlier one, and responses after a
// valid end do not count. Eve's end at 1600 is void, so Gina's vote at 1700 still counts, while
// Hank's at 1900 comes after Bob's end at 1800.
TEST(TimelineBuild, PollTally) {
    auto items = build({poll_start("$p", "@bob:localhost", 2), vote("$v1", "@carol:localhost", "$p", {"a1"}, 1100),
                        vote("$v2", "@carol:localhost", "$p", {"a2"}, 1200),              // carol's latest counts
                        vote("$v3", "@dave:localhost", "$p", {"a1", "a2", "a3"}, 1300),   // truncated to 2
                        vote("$v4", "@erin:localhost", "$p", {"a1", "zz"}, 1400),         // unknown id: spoilt
                        vote("$v5", "@frank:localhost", "$p", {"a3", "a3"}, 1500, true),  // stable form, counted once
                        poll_end("$forged", "@eve:localhost", "$p", 1600),                // not allowed to end it
                        vote("$v6", "@gina:localhost", "$p", {"a3"}, 1700),
                        poll_end("$end", "@bob:localhost", "$p", 1800),
                        vote("$v7", "@hank:localhost", "$p", {"a1"}, 1900)});  // after the end: ignored
    const EventItem* p = find(items, "$p");
    ASSERT_NE(p, nullptr);
    // get_if gives nullptr when the content is of another kind, so a poll that failed to parse
    // fails the next assertion and does not throw.
    const auto* poll = std::get_if<PollState>(&p->msg_like()->kind);
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(poll->question, "Lunch?");
    ASSERT_EQ(poll->answers.size(), 3u);
    EXPECT_EQ(poll->kind, PollState::Kind::Disclosed);
    EXPECT_EQ(poll->max_selections, 2u);
    ASSERT_TRUE(poll->end_time);
    // A value of 1600 here would mean that Eve's forged end had been accepted.
    EXPECT_EQ(*poll->end_time, 1800);
    // The comparison covers the order of voters within an answer and also rejects extra entries.
    // Dave's three choices are cut to a1 and a2, Frank's doubled a3 gives one entry, and Erin must
    // not appear, not even for the valid a1 beside her unknown id.
    std::map<std::string, std::vector<std::string>> expected = {
        {"a1", {"@dave:localhost"}},
        {"a2", {"@carol:localhost", "@dave:localhost"}},
        {"a3", {"@frank:localhost", "@gina:localhost"}},
    };
    EXPECT_EQ(poll->votes, expected);
    // Responses and ends get no items.
    EXPECT_EQ(items.size(), 2u);
}

// The whole text is compared, which works because ordered_json keeps keys in insertion order;
// moving a field in the builder breaks this test. A maximum of 0 is raised to 1, and the fallback
// text numbers the answers from 1.
TEST(TimelineBuild, PollStartContent) {
    auto content = make_poll_start_content("Q", {"A1", "A2"}, PollState::Kind::Undisclosed, 0);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->dump(),
              R"({"org.matrix.msc3381.poll.start":{"question":{"org.matrix.msc1767.text":"Q"},)"
              R"("kind":"org.matrix.msc3381.poll.undisclosed","max_selections":1,"answers":[{"id":"a1",)"
              R"("org.matrix.msc1767.text":"A1"},{"id":"a2","org.matrix.msc1767.text":"A2"}]},)"
              R"("org.matrix.msc1767.text":"Q\n1. A1\n2. A2"})");
    // The number of answers must be between 1 and 20: an empty list and 21 entries give no
    // content, while 20 are accepted. The last call adds a huge maximum, 2 to the power of 53, and
    // asks just that content comes back, not which number it holds.
    EXPECT_FALSE(make_poll_start_content("Q", {}, PollState::Kind::Disclosed, 1));
    EXPECT_FALSE(make_poll_start_content("Q", std::vector<std::string>(21, "x"), PollState::Kind::Disclosed, 1));
    EXPECT_TRUE(
        make_poll_start_content("Q", std::vector<std::string>(20, "x"), PollState::Kind::Disclosed, 1ull << 53));
}

// Carol's receipt names $r, which has no item, so it moves back to $b, the nearest visible item
// before it. Receipts on one item are sorted newest first: Erin at 6000, Carol at 5000, then Dave,
// who has no time.
TEST(TimelineBuild, ReceiptsMoveBackToVisibleItemsAndReadMarkerFollowsFullyRead) {
    TimelineContext ctx = context();
    ctx.receipts["@carol:localhost"] = {"$r", 5000};  // a hidden reaction
    ctx.receipts["@dave:localhost"] = {"$b", std::nullopt};
    ctx.receipts["@erin:localhost"] = {"$b", 6000};
    ctx.receipts[kMe] = {"$b", 7000};
    // $b follows $a and is Bob's, so there is something unread and the marker goes between the
    // two.
    ctx.fully_read = "$a";
    auto items = build({text("$a", "@bob:localhost", "one", 1000), text("$b", "@bob:localhost", "two", 1100),
                        reaction("$r", "@bob:localhost", "$a", "x", 1200)},
                       {}, {}, ctx);
    EXPECT_EQ(keys(items), (std::vector<std::string>{"day:0", "$a", "readmarker", "$b"}));
    const EventItem* b = find(items, "$b");
    ASSERT_EQ(b->read_receipts.size(), 3u);  // own receipt excluded
    EXPECT_EQ(b->read_receipts[0].user_id, "@erin:localhost");
    EXPECT_EQ(b->read_receipts[1].user_id, "@carol:localhost");
    EXPECT_EQ(b->read_receipts[2].user_id, "@dave:localhost");  // without time: last

    // Nothing from someone else after the fully-read event: no marker.
    ctx.fully_read = "$b";
    // The sole item after $b is now our own $c, which does not count as unread. The list must come
    // out as if no fully-read event were set.
    EXPECT_EQ(keys(build({text("$a", "@bob:localhost", "one", 1000), text("$b", "@bob:localhost", "two", 1100),
                          text("$c", kMe, "mine", 1200)},
                         {}, {}, ctx)),
              (std::vector<std::string>{"day:0", "$a", "$b", "$c"}));
}

// The times sit on the borders of days: kDay - 1 is the last millisecond of day 0 and kDay the
// first of day 1. $c is 10 ms later on the same day and gets no divider of its own.
TEST(TimelineBuild, DateDividersStartEachDayAndTimelineStartTopsTheList) {
    TimelineContext ctx = context();
    ctx.at_start = true;
    LocalEcho echo;
    echo.transaction_id = "t1";
    echo.event_type = "m.room.message";
    echo.content = {{"msgtype", "m.text"}, {"body", "pending"}};
    // An echo has no server time, so its creation time places it: 2 * kDay + 5 falls on day 2,
    // which opens a new divider before it.
    echo.created_ts = 2 * kDay + 5;
    auto items = build({text("$a", "@bob:localhost", "late", kDay - 1), text("$b", "@bob:localhost", "midnight", kDay),
                        text("$c", "@bob:localhost", "same day", kDay + 10)},
                       {}, {echo}, ctx);
    EXPECT_EQ(keys(items), (std::vector<std::string>{"start", "day:0", "$a", "day:1", "$b", "$c", "day:2", "txn:t1"}));
    const EventItem* e = find(items, "txn:t1");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->is_local);
    EXPECT_TRUE(e->is_editable);
    // The id is a variant, and std::get throws unless it holds a TransactionId, so this also
    // checks that the echo was not given an event id.
    EXPECT_EQ(std::get<TransactionId>(e->id).str(), "t1");
}

// The server's copy names the echo's transaction in unsigned, and this match drops the echo.
// Without it the message would be listed twice, once as $s and once as txn:t1.
TEST(TimelineBuild, EchoGivesWayToTheReturnedEvent) {
    LocalEcho echo;
    echo.transaction_id = "t1";
    echo.event_type = "m.room.message";
    echo.content = {{"msgtype", "m.text"}, {"body", "hello"}};
    json back = text("$s", kMe, "hello", 1000);
    back["unsigned"] = {{"transaction_id", "t1"}};
    auto items = build({back}, {}, {echo});
    EXPECT_EQ(keys(items), (std::vector<std::string>{"day:0", "$s"}));
    // The alias keeps the key the echo had, so a list that showed txn:t1 can be matched with the
    // item now called $s.
    EXPECT_EQ(items[1].alias, std::optional<std::string>("txn:t1"));
}

// What decryption made of an event decides its item: the cause of a failure, the sending device
// of a success; plain events and events decryption never saw stay as they are.
TEST(TimelineBuild, DecryptionOutcomes) {
    // The three encrypted events share this content, so differences between their items can come
    // only from what ctx.decryption reports.
    json encrypted_content{{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AwgA"}, {"session_id", "s"}};
    EventDecryptionState withheld;
    withheld.utd = UnableToDecrypt{UtdCause::Withheld, "m.unverified"};
    EventDecryptionState replay;
    replay.utd = UnableToDecrypt{UtdCause::Replay, ""};
    EventDecryptionState decrypted;
    decrypted.info = EventEncryption{"BOBDEVICE", true};
    TimelineContext ctx = context();
    // Answers by event id, and nullopt means that decryption has no record of the event. The
    // lambda holds references to the locals above, so the context must not be used after this test
    // returns.
    ctx.decryption = [&](const std::string& id) -> std::optional<EventDecryptionState> {
        if (id == "$withheld") return withheld;
        if (id == "$replay" || id == "$plain_but_marked") return replay;
        if (id == "$decrypted") return decrypted;
        return std::nullopt;
    };
    auto items = build(
        {ev("$withheld", "@bob:localhost", "m.room.encrypted", encrypted_content),
         ev("$replay", "@bob:localhost", "m.room.encrypted", encrypted_content),
         ev("$unseen", "@bob:localhost", "m.room.encrypted", encrypted_content),
         text("$decrypted", "@bob:localhost", "read me"), text("$plain_but_marked", "@bob:localhost", "plain")},
        {}, {}, ctx);
    struct Case {
        std::string id;
        std::optional<UnableToDecrypt> utd;
        std::optional<EventEncryption> encryption;
    };
    // Without a record, the encrypted $unseen falls back to MissingRoomKey. $plain_but_marked has
    // a replay record but is not an encrypted event, so the record is ignored and its text stays
    // readable.
    const std::vector<Case> cases = {
        {"$withheld", UnableToDecrypt{UtdCause::Withheld, "m.unverified"}, std::nullopt},
        {"$replay", UnableToDecrypt{UtdCause::Replay, ""}, std::nullopt},
        {"$unseen", UnableToDecrypt{UtdCause::MissingRoomKey, ""}, std::nullopt},
        {"$decrypted", std::nullopt, EventEncryption{"BOBDEVICE", true}},
        {"$plain_but_marked", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const EventItem* item = find(items, c.id);
        ASSERT_TRUE(item) << c.id;
        const MsgLike* m = item->msg_like();
        ASSERT_TRUE(m) << c.id;
        const auto* utd = std::get_if<UnableToDecrypt>(&m->kind);
        // Turns the pointer into an optional so that one comparison covers both sides: two empty
        // values are equal, and an unexpected or missing failure shows up as a difference.
        EXPECT_EQ(utd ? std::optional<UnableToDecrypt>(*utd) : std::nullopt, c.utd) << c.id;
        EXPECT_EQ(item->encryption, c.encryption) << c.id;
    }
    EXPECT_EQ(find(items, "$decrypted")->message()->body, "read me");
    EXPECT_EQ(find(items, "$plain_but_marked")->message()->body, "plain");
}

// A known type with unusable content gives alternative 4, whatever the type was, and an unknown
// type gives alternative 0. The numbers are positions in the content variant, so reordering its
// alternatives means changing them here.
TEST(TimelineBuild, MalformedContentIsAnItemNotAFailure) {
    struct Case {
        json event;
        std::size_t index;  // variant index of the content
    };
    const std::vector<Case> cases = {
        {ev("$1", "@bob:localhost", "m.room.message", {{"msgtype", 5}, {"body", "x"}}), 4},
        {ev("$2", "@bob:localhost", "m.room.message", {{"body", json::array()}}), 4},
        {ev("$3", "@bob:localhost", "org.matrix.msc3381.poll.start", {{"org.matrix.msc3381.poll.start", "x"}}), 4},
        {ev("$4", "@bob:localhost", "m.sticker", {{"body", 1}}), 4},
        {ev("$5", "@bob:localhost", "com.example.custom", json::object()), 0},
    };
    for (const auto& c : cases) {
        auto items = build({c.event});
        // Two items are the date divider and the event itself. The assertion also guards the index
        // 1 on the next line.
        ASSERT_EQ(items.size(), 2u) << c.event.dump();
        EXPECT_EQ(items[1].item.event()->content.index(), c.index) << c.event.dump();
    }
}

TEST(TimelineBuild, MembershipChanges) {
    // Builds a membership event in which sender acts on target. Without a previous membership the
    // unsigned part is left out altogether, which differs from an earlier membership of "leave".
    auto member = [](const std::string& sender, const std::string& target, const std::string& now,
                     std::optional<std::string> before, json extra = json::object()) {
        json content = {{"membership", now}};
        // Merged after the membership is set, so extra can add fields such as displayname and
        // would also override the membership.
        content.update(extra);
        json e = {{"event_id", "$m"},        {"sender", sender},      {"state_key", target},
                  {"type", "m.room.member"}, {"origin_server_ts", 1}, {"content", content}};
        if (before) e["unsigned"] = {{"prev_content", {{"membership", *before}}}};
        return e;
    };
    using K = MembershipChangeKind;
    struct Case {
        json event;
        K kind;
    };
    // The new membership alone does not decide the kind. "leave" stands for seven of them: after
    // "join" it is Left when the sender is the target and Kicked when not, and after "invite",
    // "knock" or "ban" it means something else again.
    const std::vector<Case> cases = {
        {member("@a:x", "@a:x", "join", std::nullopt), K::Joined},
        {member("@a:x", "@a:x", "join", "invite"), K::InvitationAccepted},
        {member("@a:x", "@a:x", "leave", "join"), K::Left},
        {member("@m:x", "@a:x", "leave", "join"), K::Kicked},
        {member("@m:x", "@a:x", "ban", "join"), K::KickedAndBanned},
        {member("@m:x", "@a:x", "ban", "leave"), K::Banned},
        {member("@m:x", "@a:x", "leave", "ban"), K::Unbanned},
        {member("@m:x", "@a:x", "invite", std::nullopt), K::Invited},
        {member("@a:x", "@a:x", "leave", "invite"), K::InvitationRejected},
        {member("@m:x", "@a:x", "leave", "invite"), K::InvitationRevoked},
        {member("@a:x", "@a:x", "knock", std::nullopt), K::Knocked},
        {member("@m:x", "@a:x", "invite", "knock"), K::KnockAccepted},
        {member("@a:x", "@a:x", "leave", "knock"), K::KnockRetracted},
        {member("@m:x", "@a:x", "leave", "knock"), K::KnockDenied},
        {member("@a:x", "@a:x", "join", "join"), K::None},
        {member("@a:x", "@a:x", "weird", "join"), K::NotImplemented},
    };
    for (const auto& c : cases) EXPECT_EQ(membership_change(c.event), c.kind) << c.event.dump();
    // A join without changes is hidden; a rename shows as a profile change.
    EXPECT_FALSE(default_event_filter(member("@a:x", "@a:x", "join", "join"), "10"));
    // The previous content holds just a membership, so the name "New" is a change against no name
    // at all, although the membership stays "join".
    json renamed = member("@a:x", "@a:x", "join", "join", {{"displayname", "New"}});
    EXPECT_TRUE(default_event_filter(renamed, "10"));
    EXPECT_TRUE(std::holds_alternative<ProfileChange>(parse_content(renamed)));
}

// Member events as servers and other clients may send them: a name that is no text, history that is
// no object, no state key, no event id. Such a field counts as absent; nothing throws and the other
// events keep their names.
TEST(TimelineBuild, SenderNamesThenFromMalformedMemberEvents) {
    const std::string bob = "@bob:x";
    // A null unsigned part means that the field is missing, so a test can still pass a list or
    // another wrong type and have it set as given.
    auto member = [&](json content, json unsigned_part = nullptr) {
        json e = {{"event_id", "$member"},   {"sender", bob},         {"state_key", bob},
                  {"type", "m.room.member"}, {"origin_server_ts", 1}, {"content", std::move(content)}};
        if (!unsigned_part.is_null()) e["unsigned"] = std::move(unsigned_part);
        return e;
    };
    // Takes the event by value, so erasing the key leaves the caller's event as it was.
    auto without = [](json e, const char* key) {
        e.erase(key);
        return e;
    };
    const json bobby = {{"prev_content", {{"membership", "join"}, {"displayname", "Bobby"}}}};
    const json named = {{"membership", "join"}, {"displayname", "Bob"}};
    // A sound event that comes before Bob's in each case. It has no earlier content, so the name
    // Carol had before it is unknown and her user id is expected in its place.
    const json carol = {{"event_id", "$carol"},    {"sender", "@carol:x"},  {"state_key", "@carol:x"},
                        {"type", "m.room.member"}, {"origin_server_ts", 1}, {"content", named}};
    using Names = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        json event;
        // A member event shows the name its sender had before it, and later events show the new
        // one. So in the sound case $member is "Bobby" and $after is "Bob".
        Names want;  // for $member and the message $after that Bob sends next
    };
    // A bad new name affects $after and a bad earlier name affects $member; each falls back to the
    // user id without harming the other. Without a usable state key the event says nothing about
    // Bob, so neither id gets an entry, not even the user id.
    const Case cases[] = {
        {"sound", member(named, bobby), {{"$member", "Bobby"}, {"$after", "Bob"}}},
        {"name a number",
         member({{"membership", "join"}, {"displayname", 5}}, bobby),
         {{"$member", "Bobby"}, {"$after", bob}}},
        {"name blank",
         member({{"membership", "join"}, {"displayname", " \t"}}, bobby),
         {{"$member", "Bobby"}, {"$after", bob}}},
        {"earlier name a list",
         member(named, {{"prev_content", {{"displayname", json::array({"Bobby"})}}}}),
         {{"$member", bob}, {"$after", "Bob"}}},
        {"earlier content a string", member(named, {{"prev_content", "Bobby"}}), {{"$member", bob}, {"$after", "Bob"}}},
        {"unsigned a list", member(named, json::array({bobby})), {{"$member", bob}, {"$after", "Bob"}}},
        {"content a string", member("Bob", bobby), {{"$member", "Bobby"}, {"$after", bob}}},
        {"no state key", without(member(named, bobby), "state_key"), {}},
        {"state key a number",
         [&] {
             json e = member(named, bobby);
             e["state_key"] = 7;
             return e;
         }(),
         {}},
        {"no event id", without(member(named, bobby), "event_id"), {{"$after", "Bob"}}},
    };
    for (const auto& c : cases) {
        const json after = text("$after", bob, "hi", 2);
        // The order matters: $after must follow the member event to get the name it sets.
        const json* events[] = {&carol, &c.event, &after};
        const auto got = sender_names_then(events);
        Names bobs;
        // Carol's entry is left out so that the cases can list Bob's alone; she is checked
        // separately below.
        for (const auto& [id, name] : got)
            if (id == "$member" || id == "$after") bobs[id] = name;
        EXPECT_EQ(bobs, c.want) << c.what;
        // Looking with count first keeps at() from throwing. A missing entry becomes an empty
        // string, which fails the comparison with a readable message.
        EXPECT_EQ(got.count("$carol") ? got.at("$carol") : "", "@carol:x") << c.what << ": the other member";
    }
}

}  // namespace

namespace {

// The content does not matter for comparing lists, so a plain virtual item will do. Two calls with
// one id give separate objects, which is how the test below makes a changed item.
mx::TimelineItemPtr item(const std::string& id) {
    auto t = std::make_shared<mx::TimelineItem>();
    t->unique_id = id;
    t->kind = mx::VirtualItem{};
    return t;
}

// Old list -> new list by id: the copy a subscriber builds from the batch equals the new list,
// unchanged items cause no diff, and moves are a Remove plus an Insert.
TEST(TimelineDiff, KeyedChangesReachTheSubscriberExactly) {
    struct Case {
        std::vector<std::string> before, after;
        std::vector<std::string> changed;  // ids whose item is a new object
        // An upper limit on the diffs, so that replacing the whole list would not pass where a
        // small change is enough.
        std::size_t max_diffs;
    };
    // The last case shows the sum: turning a, b, c into c, b, a takes two moves of two diffs each,
    // and the replaced b adds one, which makes 5.
    const std::vector<Case> cases = {
        {{"a", "b", "c"}, {"a", "b", "c", "d"}, {}, 1},
        {{"a", "b", "c"}, {"z", "a", "b", "c"}, {}, 1},
        {{"a", "b", "c"}, {"a", "c"}, {}, 1},
        {{"a", "b", "c"}, {"a", "b", "c"}, {"b"}, 1},
        {{"a", "b", "c", "d"}, {"a", "d", "b", "c"}, {}, 2},
        {{"a", "b"}, {}, {}, 1},
        {{}, {"a", "b"}, {}, 1},
        {{"a", "b", "c"}, {"c", "b", "a"}, {"b"}, 5},
    };
    for (const auto& c : cases) {
        mx::ObservableVector<mx::TimelineItemPtr> list;
        // The current object for each id, shared between the old and the new list, so that an
        // unchanged item keeps its very pointer.
        std::map<std::string, mx::TimelineItemPtr> objects;
        {
            // The braces end this transaction before subscribe() is called, so the first items
            // belong to the subscriber's starting copy and are not counted as diffs.
            auto tx = list.transaction();
            std::vector<mx::TimelineItemPtr> first;
            for (const auto& id : c.before) first.push_back(objects[id] = item(id));
            if (!first.empty()) tx.append(first);
        }
        auto sub = list.subscribe();
        std::vector<mx::TimelineItemPtr> next;
        for (const auto& id : c.after) {
            // A new object is made for an id not seen before or one listed as changed. Otherwise
            // the old pointer is used again, which is what marks the item as unchanged.
            bool fresh = !objects.count(id) || std::count(c.changed.begin(), c.changed.end(), id);
            next.push_back(fresh ? (objects[id] = item(id)) : objects[id]);
        }
        {
            // This transaction too must end before the batches are read below.
            auto tx = list.transaction();
            mx::transform_list(tx, next);
        }
        auto copy = sub.initial;
        std::size_t diffs = 0;
        // Stops when no batch is waiting. Each batch has to apply to the copy as the earlier ones
        // left it, so the order of reading matters.
        while (auto batch = sub.batches.try_next()) {
            diffs += batch->size();
            ASSERT_TRUE(mx::apply_batch(copy, *batch));
        }
        // Shared pointers compare by address, so the copy must hold the new object for a changed
        // id; an old one with the same id would fail.
        EXPECT_EQ(copy, next);
        EXPECT_EQ(list.items(), next);
        EXPECT_LE(diffs, c.max_diffs);
    }
}

}  // namespace
