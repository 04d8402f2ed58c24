// The event cache and send queue tables of the sealed state store: nothing readable on disk,
// a value moved to another row does not open, pages and relations come back as stored.
#include <QTemporaryDir>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "matrix/store/send_queue_store.h"
#include "matrix/store/state_store.h"

namespace {

using json = nlohmann::ordered_json;
using namespace mx::store;

constexpr const char* kRoom = "!hidden-room:example.org";
constexpr const char* kSecret = "a very private sentence";

json message(int i) {
    return json{{"type", "m.room.message"},
                {"event_id", "$e" + std::to_string(i)},
                {"sender", "@bob:example.org"},
                {"content", {{"msgtype", "m.text"}, {"body", std::string(kSecret) + " " + std::to_string(i)}}}};
}

class EventCacheStore : public ::testing::Test {
protected:
    std::filesystem::path folder() const { return std::filesystem::path(dir_.path().toStdString()) / "store"; }
    std::unique_ptr<StateStore> open() {
        auto s = StateStore::open(folder(), std::string_view("passphrase"));
        EXPECT_TRUE(s) << s.error().display();
        return s ? std::move(*s) : nullptr;
    }
    QTemporaryDir dir_;
};

TEST_F(EventCacheStore, PagesRelationsAndQueueSealedOnDisk) {
    {
        auto store = open();
        StateChanges changes;
        for (int i = 0; i < 10; ++i) changes.events.chain.push_back({kRoom, i, "$e" + std::to_string(i), message(i)});
        changes.events.chain.push_back({kRoom, 10, "$e3", message(3)});  // repeated: skipped
        json reaction = {
            {"type", "m.reaction"},
            {"event_id", "$r"},
            {"sender", "@bob:example.org"},
            {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$e2"}, {"key", "x"}}}}}};
        changes.events.relations.push_back({kRoom, "$e2", "$r", reaction});
        changes.events.room_records[kRoom] = json{{"min", 0}, {"max", 9}, {"token", "t1"}};
        ASSERT_TRUE(store->apply(changes));
        ASSERT_TRUE(apply_queue_rows(store->database(), store->cipher(),
                                     {{kRoom, 0, json{{"txn", "abc"}, {"content", {{"body", kSecret}}}}}}));

        auto page = load_chain_before(store->database(), store->cipher(), kRoom, 8, 3);
        ASSERT_TRUE(page) << page.error().display();
        ASSERT_EQ(page->size(), 3u);
        EXPECT_EQ((*page)[0].event_id, "$e7");  // newest first
        EXPECT_EQ((*page)[2].event_id, "$e5");
        auto all = load_chain_before(store->database(), store->cipher(), kRoom, 100, 100);
        EXPECT_EQ(all->size(), 10u);
        auto rel = load_relations(store->database(), store->cipher(), kRoom, {"$e2", "$e5"});
        ASSERT_TRUE(rel && rel->size() == 1u);
        EXPECT_EQ((*rel)[0]["event_id"], "$r");
        auto one = load_event(store->database(), store->cipher(), kRoom, "$e4");
        ASSERT_TRUE(one && *one);
        EXPECT_EQ((**one)["event_id"], "$e4");
        EXPECT_FALSE(*load_event(store->database(), store->cipher(), kRoom, "$nope"));
        auto rooms = load_event_cache_rooms(store->database(), store->cipher());
        ASSERT_TRUE(rooms);
        EXPECT_EQ((*rooms)[kRoom]["token"], "t1");
    }
    std::string bytes;
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(folder() / (std::string(StateStore::kFileName) + suffix), std::ios::binary);
        bytes += std::string(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(bytes.find(kSecret), std::string::npos);
    EXPECT_EQ(bytes.find(kRoom), std::string::npos);
    EXPECT_EQ(bytes.find("$e4"), std::string::npos);

    // A sealed event copied onto another row of the chain does not open.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder() / StateStore::kFileName).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "UPDATE event_chain SET value = (SELECT value FROM event_chain WHERE seq = 1) WHERE seq = 2",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    auto store = open();
    EXPECT_FALSE(load_chain_before(store->database(), store->cipher(), kRoom, 3, 1));
    EXPECT_TRUE(load_chain_before(store->database(), store->cipher(), kRoom, 2, 2));
    auto queue = load_queue(store->database(), store->cipher());
    ASSERT_TRUE(queue);
    ASSERT_EQ(queue->size(), 1u);
    EXPECT_EQ((*queue)[0].entry["txn"], "abc");
}

// The chain's rules hold however a sync's rows are grouped into statements: an event the room
// holds already (in the same sync or an earlier one) and a place already taken are skipped, the
// first row wins, and the same id in another room is that room's own. Sizes around the
// statement's group of rows, with the repeats inside a group and across groups.
TEST_F(EventCacheStore, ChainRulesHoldForAnyNumberOfRows) {
    constexpr const char* kOther = "!other-room:example.org";
    for (int n : {15, 16, 17, 33, 100}) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(folder());
        auto store = open();
        ASSERT_TRUE(store);
        {
            StateChanges earlier;
            json old = message(-1);
            old["event_id"] = "$old";
            earlier.events.chain.push_back({kRoom, -1, "$old", old});
            ASSERT_TRUE(store->apply(earlier));
        }
        StateChanges changes;
        std::map<std::int64_t, std::string> expected;  // seq -> event id in kRoom
        expected[-1] = "$old";
        std::set<std::string> ids = {"$old"};
        for (int i = 0; i < n; ++i) {
            std::string id = "$e" + std::to_string(i);
            std::int64_t seq = i;
            if (i % 7 == 3) id = "$e" + std::to_string(i - 2);  // held already, same sync
            if (i % 11 == 5) id = "$old";                       // held already, earlier sync
            if (i % 13 == 9) seq = i - 1;                       // a place already taken
            json ev = message(i);
            ev["event_id"] = id;
            changes.events.chain.push_back({kRoom, seq, id, ev});
            if (!expected.count(seq) && !ids.count(id)) {
                expected[seq] = id;
                ids.insert(id);
            }
        }
        for (int i = 0; i < 3; ++i) changes.events.chain.push_back({kOther, i, "$e" + std::to_string(i), message(i)});
        ASSERT_TRUE(store->apply(changes));
        auto all = load_chain_before(store->database(), store->cipher(), kRoom, 1000, 1000);
        ASSERT_TRUE(all) << all.error().display();
        std::map<std::int64_t, std::string> got;
        for (const auto& row : *all) {
            got[row.seq] = row.event_id;
            EXPECT_EQ((*row.event)["event_id"], row.event_id);
        }
        EXPECT_EQ(got, expected);
        auto other = load_chain_before(store->database(), store->cipher(), kOther, 1000, 1000);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->size(), 3u);
    }
}

}  // namespace
