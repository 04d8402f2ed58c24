// An index written by an earlier build must keep opening: fixtures/index.sqlite was written under
// the key 0x40, 0x41, ... 0x5F with two messages in "!room:example.org" and one crawl row, by the
// first schema, so opening it also upgrades it.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "search/search.h"
#include "search/writer.h"

namespace kivo::search {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoom = "!room:example.org";

Key32 fixture_key() {
    Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    return key;
}

std::vector<std::string> find(SearchIndex& index, const std::string& text, const QueryTuning& tuning = {}) {
    SearchRequest request;
    request.query = parse_search_query(text);
    return index.with_state([&](IndexState& state) {
        std::vector<std::string> events;
        auto page = run_query(index, state, request, std::nullopt, tuning);
        EXPECT_TRUE(page) << page.error().display();
        if (page)
            for (const auto& hit : page->hits) events.push_back(hit.stored_message.event_id);
        return events;
    });
}

std::int64_t schema_version(const fs::path& db) {
    auto conn = sql::Connection::open(db.string());
    if (!conn) return -1;
    auto stmt = conn->prepare("PRAGMA user_version");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int(0);
}

// An upgrade that cannot finish leaves the earlier index as it was, and the next open finishes it.
TEST(SearchStoredFormat, FailedUpgradeKeepsTheEarlierIndex) {
    testing::TempDir dir;
    const fs::path db = dir.path() / "index.sqlite";
    fs::copy_file(fs::path(KIVO_SOURCE_DIR) / "tests/search/fixtures/index.sqlite", db);
    // A table under the new index's name makes the upgrade fail.
    ASSERT_TRUE(sql::Connection::open(db.string())->exec("CREATE TABLE message_sender_ts(x)"));
    {
        testing::LogCapture log;
        SearchIndex index(db, fixture_key());
        index.open_or_reset();
        EXPECT_FALSE(index.is_open());
        EXPECT_NE(log.all().find("схема индекса не обновлена"), std::string::npos) << log.all();
    }
    EXPECT_EQ(schema_version(db), 1);
    ASSERT_TRUE(sql::Connection::open(db.string())->exec("DROP TABLE message_sender_ts"));
    SearchIndex index(db, fixture_key());
    index.open_or_reset();
    EXPECT_EQ(index.with_state([](IndexState& s) { return s.message_total; }), 2u);
    EXPECT_EQ(find(index, "notes from:bob", QueryTuning{.sender_walk = SenderWalk::always}),
              std::vector<std::string>{"$old2"});
    EXPECT_EQ(schema_version(db), kSchemaVersion);
}

TEST(SearchStoredFormat, IndexWrittenEarlierOpensAndKeepsGrowing) {
    testing::TempDir dir;
    const fs::path db = dir.path() / "index.sqlite";
    fs::copy_file(fs::path(KIVO_SOURCE_DIR) / "tests/search/fixtures/index.sqlite", db);

    SearchIndex index(db, fixture_key());
    index.open_or_reset();
    ASSERT_TRUE(index.with_state([](IndexState& s) { return s.conn != nullptr; }));
    EXPECT_EQ(index.with_state([](IndexState& s) { return s.message_total; }), 2u);

    // Words, senders and payloads all decrypt, and the keyed tokens still match.
    EXPECT_EQ(find(index, "встреча"), std::vector<std::string>{"$old1"});
    EXPECT_EQ(find(index, "notes from:bob"), std::vector<std::string>{"$old2"});
    EXPECT_TRUE(find(index, "from:ann meeting").empty());
    // The upgrade indexed the old rows by sender.
    const QueryTuning by_sender{.sender_walk = SenderWalk::always};
    EXPECT_EQ(find(index, "notes from:bob", by_sender), std::vector<std::string>{"$old2"});
    EXPECT_EQ(find(index, "from:bob", by_sender), std::vector<std::string>{"$old2"});
    EXPECT_EQ(schema_version(db), kSchemaVersion);

    const std::vector<std::string> rooms = {kRoom};
    auto crawl = index.load_crawl_states(rooms);
    ASSERT_EQ(crawl.count(kRoom), 1u);
    EXPECT_TRUE(crawl[kRoom].complete);
    EXPECT_EQ(crawl[kRoom].oldest_event_id, "$old1");
    EXPECT_EQ(crawl[kRoom].newest_ts, 1700000100000);

    // A new message shares the old word's token.
    ASSERT_FALSE(index_batch(index, {testing::text_entry("$new", "Встреча завтра", 1700000200000)}, kRoom).failure);
    EXPECT_EQ(find(index, "встреча"), (std::vector<std::string>{"$new", "$old1"}));
}

}  // namespace
}  // namespace kivo::search
