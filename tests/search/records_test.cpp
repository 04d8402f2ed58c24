/*
 * Checks the JSON form of stored messages, senders and crawl states. Records are written and read
 * back to show that nothing is lost, while tables of hand-written JSON fix what a reader accepts
 * and what it refuses by returning no value. A message or sender without its name is refused,
 * whereas a crawl state fills absent fields with defaults.
 */
#include <gtest/gtest.h>

#include "search/records.h"

namespace kivo::search {
namespace {

TEST(SearchRecords, MessageRoundTrip) {
    const StoredMessage m{"!room:x", "$ev", "@ann:x", "Анна \"А\"", "line1\nline2 \\ \"q\" ёж"};
    const std::string json = to_json(m);
    // The prefix pins the field order and stops before the name's value, whose quotes have to be
    // escaped.
    EXPECT_TRUE(json.starts_with(R"({"room_id":"!room:x","event_id":"$ev","sender_id":"@ann:x","sender_name":)"));
    EXPECT_NE(json.find("ёж"), std::string::npos);  // not escaped
    auto back = read_stored_message(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(SearchRecords, StrictReading) {
    struct Case {
        std::string json;
        bool ok;
    };
    // Field order, outer white space and unknown fields, even nested ones, do not matter; a
    // missing or repeated field, a wrong type or text after the object makes the read fail.
    const std::vector<Case> messages = {
        {R"({"room_id":"r","event_id":"e","sender_id":"s","sender_name":"n","text":"t"})", true},
        {R"( {"text":"t","sender_name":"n","sender_id":"s","event_id":"e","room_id":"r","x":[1,{"y":[]}]} )", true},
        {R"({"room_id":"r","event_id":"e","sender_id":"s","text":"t"})", false},
        {R"({"room_id":"r","event_id":"e","sender_id":"s","sender_name":"n","text":"t","text":"u"})", false},
        {R"({"room_id":"r","event_id":"e","sender_id":"s","sender_name":"n","text":5})", false},
        {R"({"room_id":"r","event_id":"e","sender_id":"s","sender_name":"n","text":"t"} x)", false},
        {R"(["r"])", false},
        {"", false},
    };
    for (const auto& c : messages) EXPECT_EQ(read_stored_message(c.json).has_value(), c.ok) << c.json;

    auto sender = read_stored_sender(R"({"id":"@a:x","extra":[[1,2],{"k":"v"}],"name":"A"})");
    ASSERT_TRUE(sender);
    EXPECT_EQ(*sender, (StoredSender{"@a:x", "A"}));
    EXPECT_FALSE(read_stored_sender(R"({"id":"@a:x"})"));
}

TEST(SearchRecords, CrawlStateDefaultsAndTypes) {
    auto empty = read_crawl_state("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, CrawlState{});
    EXPECT_EQ(
        to_json(*empty),
        R"({"newest_ts":null,"room_ts":null,"oldest_event_id":null,"oldest_ts":null,"complete":false,"undecrypted":0,"utd_retries":0,"stalls":0})");

    struct Case {
        std::string json;
        bool ok;
    };
    // Null is accepted for an absent time but not for a flag. 9223372036854775808 is one past the
    // largest signed 64-bit value, so a time refuses it, while a counter takes the unsigned
    // maximum 18446744073709551615 but no negative number.
    const std::vector<Case> cases = {
        {R"({"newest_ts":null})", true},
        {R"({"complete":null})", false},
        {R"({"stalls":-1})", false},
        {R"({"oldest_ts":-5})", true},
        {R"({"oldest_ts":1.5})", false},
        {R"({"newest_ts":9223372036854775808})", false},
        {R"({"undecrypted":18446744073709551615})", true},
        {R"({"oldest_event_id":7})", false},
        {R"({"complete":true,"complete":true})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_crawl_state(c.json).has_value(), c.ok) << c.json;

    // The three counters differ, so a reader that mixed them up would fail the comparison.
    CrawlState full{-5, 7, "$old", -9, true, 1, 2, 3};
    auto back = read_crawl_state(to_json(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, full);
}

}  // namespace
}  // namespace kivo::search
