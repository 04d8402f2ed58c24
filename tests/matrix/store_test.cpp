#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <map>

#include <gtest/gtest.h>
#include <pthread.h>
#include <qcoro/qcorotask.h>
#include <sqlite3.h>

#include "matrix/core/error.h"
#include "matrix/store/event_cache_store.h"
#include "matrix/store/sealed_values.h"
#include "matrix/store/state_store.h"
#include "matrix/store/store_executor.h"
#include "unsealed_store.h"

namespace {

using mx::store::StateChanges;
using mx::store::StateStore;
using json = nlohmann::ordered_json;

constexpr const char* kSecretBody = "the quick brown secret";
constexpr const char* kRoom = "!hidden-room-id:example.org";

// How many rows `table` of the database file holds, and the file's schema version, read beside
// the store through a connection of its own; (-1, -1) when the file cannot be read so.
std::pair<int, int> rows_and_version(const std::filesystem::path& db, const std::string& table) {
    std::pair<int, int> out{-1, -1};
    sqlite3* raw = nullptr;
    if (sqlite3_open(db.c_str(), &raw) == SQLITE_OK) {
        const std::string sql = "SELECT (SELECT count(*) FROM " + table + "), user_version FROM pragma_user_version";
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = {sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)};
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    return out;
}

StateChanges sample_changes() {
    StateChanges c;
    c.sync_token = "s42_7";
    c.filter_id = "3";
    c.account_data["m.direct"] = json{{"type", "m.direct"}, {"content", {{"@bob:example.org", {kRoom}}}}};
    const json secret = {
        {"type", "m.room.message"}, {"event_id", "$secret:example.org"}, {"content", {{"body", kSecretBody}}}};
    // The record also holds the recent events the way stores before schema version 3 kept them:
    // to the store it is only a record, and the migration tests make such a store of it.
    c.rooms[kRoom] = {json{{"membership", "join"}, {"recent", json::array({secret})}}, 1};
    c.events.chain.push_back({kRoom, 0, "$secret:example.org", secret});
    c.events.room_records[kRoom] = json{{"min", 0}, {"max", 0}};
    c.state.push_back({kRoom, "m.room.name", "",
                       json{{"type", "m.room.name"}, {"state_key", ""}, {"content", {{"name", "Secret plans"}}}}});
    c.state.push_back(
        {kRoom, "m.room.member", "@bob:example.org",
         json{{"type", "m.room.member"}, {"state_key", "@bob:example.org"}, {"content", {{"membership", "join"}}}}});
    return c;
}

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StateStoreModes : public ::testing::TestWithParam<bool> {
protected:
    kivo::Result<std::unique_ptr<StateStore>> open_store() const {
        return GetParam() ? StateStore::open(folder(), "correct horse")
                          : mx::store::UnsealedStateStoreForTests::open(folder());
    }
    QTemporaryDir dir_;
    std::filesystem::path folder() const { return std::filesystem::path(dir_.path().toStdString()) / "store"; }
};

TEST_P(StateStoreModes, ChangesSurviveReopenAndRemovalsApply) {
    {
        auto store = open_store();
        ASSERT_TRUE(store) << store.error().display();
        ASSERT_TRUE((*store)->apply(sample_changes()));
        StateChanges removal;
        removal.state.push_back({kRoom, "m.room.member", "@bob:example.org", nullptr});
        removal.account_data["m.direct"] = nullptr;
        ASSERT_TRUE((*store)->apply(removal));
    }
    auto store = open_store();
    ASSERT_TRUE(store) << store.error().display();
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->sync_token, "s42_7");
    EXPECT_EQ(loaded->filter_id, "3");
    EXPECT_TRUE(loaded->account_data.empty());
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(loaded->rooms[0].room_id, kRoom);
    EXPECT_EQ(loaded->rooms[0].record["recent"][0]["content"]["body"], kSecretBody);
    ASSERT_EQ(loaded->rooms[0].recent.size(), 1u);
    EXPECT_EQ(loaded->rooms[0].recent[0]["content"]["body"], kSecretBody);
    ASSERT_EQ(loaded->rooms[0].state.size(), 1u);
    EXPECT_EQ(loaded->rooms[0].state[0]["content"]["name"], "Secret plans");

    StateChanges forget;
    forget.forgotten_rooms.push_back(kRoom);
    ASSERT_TRUE((*store)->apply(forget));
    auto after = (*store)->load();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->rooms.empty());
}

TEST_P(StateStoreModes, FilesArePrivate) {
    auto store = open_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->apply(sample_changes()));
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << entry.path();
}

INSTANTIATE_TEST_SUITE_P(SealedAndPlain, StateStoreModes, ::testing::Bool());

// A sync large enough to be sealed on several threads and in several slices is still one
// transaction: when the disk refuses its last row nothing of it is kept (the old token stays), and
// written again it keeps every event, each room's in order.
constexpr int kRooms = 12, kPerRoom = 400;  // 4,800 rows of each kind: past one slice

std::string big_room(int r) { return "!room" + std::to_string(r) + ":example.org"; }
std::string big_body(int r, int i) { return "r" + std::to_string(r) + " e" + std::to_string(i); }

StateChanges big_sync(int first_room = 0) {
    StateChanges big;
    big.sync_token = "s2";
    for (int r = first_room; r < first_room + kRooms; ++r) {
        big.rooms[big_room(r)] = {json{{"membership", "join"}}, kPerRoom};
        big.events.room_records[big_room(r)] = json{{"min", 0}, {"max", kPerRoom - 1}};
        for (int i = 0; i < kPerRoom; ++i) {
            json e = {{"type", "m.room.message"},
                      {"event_id", "$" + big_body(r, i)},
                      {"content", {{"body", big_body(r, i)}}}};
            big.events.chain.push_back({big_room(r), i, e["event_id"], e});
        }
    }
    return big;
}

TEST_P(StateStoreModes, LargeSyncIsAllOrNothingAndKeepsOrder) {
    auto body = big_body;
    const StateChanges big = big_sync();
    auto store = open_store();
    ASSERT_TRUE(store) << store.error().display();
    StateChanges first;
    first.sync_token = "s1";
    ASSERT_TRUE((*store)->apply(first));

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((folder() / StateStore::kFileName).c_str(), &raw), SQLITE_OK);
    const std::string refuse_last = "CREATE TRIGGER refuse_last BEFORE INSERT ON event_chain WHEN NEW.seq = " +
                                    std::to_string(kPerRoom - 1) + " AND (SELECT count(*) FROM event_chain) = " +
                                    std::to_string(kRooms * kPerRoom - 1) +
                                    " BEGIN SELECT RAISE(ABORT, 'disk full'); END";
    ASSERT_EQ(sqlite3_exec(raw, refuse_last.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE((*store)->apply(big));
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->sync_token, "s1");
    EXPECT_TRUE(loaded->rooms.empty());
    EXPECT_TRUE(mx::store::load_event_cache_rooms((*store)->database(), (*store)->cipher())->empty());

    ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse_last", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_TRUE((*store)->apply(big));
    loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->sync_token, "s2");
    ASSERT_EQ(loaded->rooms.size(), static_cast<std::size_t>(kRooms));
    for (const auto& lr : loaded->rooms) {
        const int r = std::stoi(lr.room_id.substr(5));  // "!room<r>:..."
        ASSERT_EQ(lr.recent.size(), static_cast<std::size_t>(kPerRoom)) << lr.room_id;
        for (int i = 0; i < kPerRoom; ++i) ASSERT_EQ(lr.recent[i]["content"]["body"], body(r, i)) << lr.room_id;
        auto chain = mx::store::load_chain_before((*store)->database(), (*store)->cipher(), lr.room_id, kPerRoom,
                                                  kPerRoom);
        ASSERT_TRUE(chain);
        ASSERT_EQ(chain->size(), static_cast<std::size_t>(kPerRoom));
        for (int i = 0; i < kPerRoom; ++i)  // newest first
            ASSERT_EQ((*(*chain)[i].event)["content"]["body"], body(r, kPerRoom - 1 - i)) << lr.room_id;
    }
}

// Every state row takes effect in its order however the rows are grouped into statements: a key
// set twice keeps the later value, a removal inside a run of sets removes what was set before it,
// and a key set again after its removal is there. Sizes around the statement's group of rows.
TEST_P(StateStoreModes, StateRowsTakeEffectInOrder) {
    for (int n : {15, 16, 17, 40}) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(folder());
        auto store = open_store();
        ASSERT_TRUE(store) << store.error().display();
        StateChanges changes = sample_changes();
        changes.state.clear();
        std::map<std::string, std::string> expected;  // state key -> topic
        auto set = [&](const std::string& key, const std::string& topic) {
            changes.state.push_back(
                {kRoom, "m.room.topic", key,
                 json{{"type", "m.room.topic"}, {"state_key", key}, {"content", {{"topic", topic}}}}});
            expected[key] = topic;
        };
        for (int i = 0; i < n; ++i) {
            const std::string key = "k" + std::to_string(i % 12);  // from 12 on, keys come again
            if (i % 20 == 17) {
                changes.state.push_back({kRoom, "m.room.topic", key, nullptr});
                expected.erase(key);
            } else {
                set(key, "t" + std::to_string(i));
            }
        }
        ASSERT_TRUE((*store)->apply(changes));
        auto loaded = (*store)->load();
        ASSERT_TRUE(loaded) << loaded.error().display();
        ASSERT_EQ(loaded->rooms.size(), 1u);
        std::map<std::string, std::string> got;
        for (const auto& ev : loaded->rooms[0].state) got[ev["state_key"]] = ev["content"]["topic"];
        EXPECT_EQ(got, expected);
    }
}

// A full log is copied into the database beside the writer, not inside its commit; the data
// reads back whole, also after reopening.
TEST_P(StateStoreModes, FullLogIsCopiedBackBesideTheWriter) {
    constexpr std::array kFirstRooms = {0, 100, 200, 300, 400};
    const auto file = folder() / StateStore::kFileName;
    {
        auto store = open_store();
        ASSERT_TRUE(store) << store.error().display();
        const auto before = std::filesystem::file_size(file);
        // Five large syncs: the log passes its limit (1,000 pages) in the third.
        for (int first_room : kFirstRooms) ASSERT_TRUE((*store)->apply(big_sync(first_room)));
        // The checkpointer thread copies the log back; wait for it (generously: a loaded machine).
        for (int i = 0; i < 1000 && std::filesystem::file_size(file) < before + 1'000'000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(std::filesystem::file_size(file), before + 1'000'000);
        StateChanges more;
        more.sync_token = "s3";
        ASSERT_TRUE((*store)->apply(more));
    }
    auto store = open_store();
    ASSERT_TRUE(store) << store.error().display();
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->sync_token, "s3");
    ASSERT_EQ(loaded->rooms.size(), kFirstRooms.size() * kRooms);
    for (const auto& room : loaded->rooms) EXPECT_EQ(room.recent.size(), static_cast<std::size_t>(kPerRoom));
}

TEST(ForEachParallel, EveryItemOnceAndTheFirstFailureComesBack) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 50u, 255u, 256u, 5000u}) {
        std::vector<std::atomic<int>> seen(n);
        mx::store::for_each_parallel(n, [&](std::size_t i) { ++seen[i]; });
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& c) { return c == 1; })) << n;
    }
    // Several stores seal at once through the same kept workers: each call sees its own items
    // once, and returns only when they are all done.
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                const std::size_t n = 20 + static_cast<std::size_t>(t * 37 + round);
                std::vector<std::atomic<int>> seen(n);
                mx::store::for_each_parallel(n, [&](std::size_t i) { ++seen[i]; });
                for (const auto& c : seen)
                    if (c != 1) ++wrong;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    std::atomic<int> ran{0};
    EXPECT_THROW(mx::store::for_each_parallel(5000,
                                              [&](std::size_t i) {
                                                  ++ran;
                                                  if (i == 1234) throw std::runtime_error("seal failed");
                                              }),
                 std::runtime_error);
    EXPECT_GE(ran.load(), 1);
}

// Sealing runs ahead on other threads; writes stay in order and the first failure ends the run.
// Many sealed values open on several threads, each to its own place; the first bad one in order
// is the error, whichever thread met it.
TEST(OpenValues, EachInItsPlaceAndTheFirstBadOneIsTheError) {
    QTemporaryDir dir;
    auto store = StateStore::open(std::filesystem::path(dir.path().toStdString()) / "store", "pw");
    ASSERT_TRUE(store) << store.error().display();
    const auto& cipher = (*store)->cipher();
    constexpr std::size_t kValues = 2000;  // past the point where threads are used
    auto sealed_values = [&] {
        std::vector<mx::store::SealedValue> values;
        for (std::size_t i = 0; i < kValues; ++i) {
            mx::store::Bytes key = cipher.index_key("row " + std::to_string(i));
            values.push_back({key, cipher.seal("t", key, "{\"i\":" + std::to_string(i) + "}")});
        }
        return values;
    };
    auto all = sealed_values();
    auto opened = mx::store::open_values(cipher, "t", all, "not JSON");
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_EQ(opened->size(), kValues);
    for (std::size_t i = 0; i < kValues; ++i) ASSERT_EQ((*opened)[i]["i"], i);

    struct Case {
        std::size_t moved, not_json;  // a value bound to another row; one that opens to no JSON
        const char* error;
    };
    for (const auto& c : std::vector<Case>{{100, 1700, "stored value failed to open"},
                                           {1900, 3, "not JSON"},
                                           {kValues - 1, kValues, "stored value failed to open"}}) {
        SCOPED_TRACE(c.moved);
        auto values = sealed_values();
        values[c.moved].sealed = values[c.moved == 0 ? 1 : 0].sealed;
        if (c.not_json < kValues) values[c.not_json].sealed = cipher.seal("t", values[c.not_json].row_key, "{\"i\":");
        auto r = mx::store::open_values(cipher, "t", values, "not JSON");
        ASSERT_FALSE(r);
        EXPECT_EQ(mx::kind_of(r.error()), mx::ErrorKind::Store);
        EXPECT_EQ(r.error().cause(), c.error);
    }
}

TEST(SealThenWrite, WritesInOrderAndStopsAtTheFirstFailure) {
    using mx::store::kSealSlice;
    struct Case {
        std::size_t rows;
        std::optional<std::size_t> failing_write;
    };
    for (const Case& c : {Case{0, {}}, Case{3, {}}, Case{2 * kSealSlice + 7, {}}, Case{2 * kSealSlice + 7, 5},
                          Case{2 * kSealSlice + 7, kSealSlice + 1}, Case{2 * kSealSlice + 7, 2 * kSealSlice + 6}}) {
        std::vector<std::size_t> written;
        auto r = mx::store::seal_then_write<std::size_t>(
            c.rows, [](std::size_t i) { return i * 3; },
            [&](std::size_t begin, std::span<const std::size_t> sealed) -> kivo::Result<void> {
                EXPECT_EQ(begin, written.size());  // slices come whole and in order
                EXPECT_LE(sealed.size(), kSealSlice);
                for (std::size_t k = 0; k < sealed.size(); ++k) {
                    const std::size_t i = begin + k;
                    EXPECT_EQ(sealed[k], i * 3);
                    if (c.failing_write == i) return std::unexpected(kivo::Error("write refused"));
                    written.push_back(i);
                }
                return {};
            });
        const std::size_t expected = c.failing_write.value_or(c.rows);
        EXPECT_EQ(r.has_value(), !c.failing_write) << c.rows;
        ASSERT_EQ(written.size(), expected) << c.rows;
        for (std::size_t i = 0; i < expected; ++i) ASSERT_EQ(written[i], i);
    }
    // A seal that throws in a later slice: what was written stays written, the rest is not.
    std::size_t writes = 0;
    EXPECT_THROW((void)mx::store::seal_then_write<std::size_t>(
                     2 * kSealSlice,
                     [](std::size_t i) {
                         if (i == kSealSlice + 10) throw std::runtime_error("seal failed");
                         return i;
                     },
                     [&](std::size_t, std::span<const std::size_t> sealed) -> kivo::Result<void> {
                         writes += sealed.size();
                         return {};
                     }),
                 std::runtime_error);
    EXPECT_EQ(writes, kSealSlice);
}

// Outside tests a store is always sealed: without a passphrase nothing is created at all.
TEST(StateStoreOpen, WithoutPassphraseCreatesNothing) {
    QTemporaryDir dir;
    const auto folder = std::filesystem::path(dir.path().toStdString()) / "store";
    auto store = StateStore::open(folder, std::nullopt);
    ASSERT_FALSE(store);
    EXPECT_EQ(mx::kind_of(store.error()), mx::ErrorKind::Store);
    EXPECT_EQ(store.error().cause(), "store passphrase required");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

class SealedStore : public ::testing::Test {
protected:
    QTemporaryDir dir_;
    std::filesystem::path folder() const { return std::filesystem::path(dir_.path().toStdString()) / "store"; }
    std::filesystem::path db() const { return folder() / StateStore::kFileName; }
};

TEST_F(SealedStore, NothingReadableOnDisk) {
    {
        auto store = StateStore::open(folder(), "pw");
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->apply(sample_changes()));
    }
    std::string bytes = file_bytes(db()) + file_bytes(folder() / "state.sqlite3-wal");
    for (const char* needle : {kSecretBody, kRoom, "Secret plans", "@bob:example.org", "s42_7", "m.direct"})
        EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
}

TEST_F(SealedStore, WrongPassphraseFailsAndKeepsData) {
    {
        auto store = StateStore::open(folder(), "right");
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->apply(sample_changes()));
    }
    auto wrong = StateStore::open(folder(), "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(mx::kind_of(wrong.error()), mx::ErrorKind::Store);
    EXPECT_EQ(wrong.error().cause(), "wrong store passphrase");
    EXPECT_FALSE(StateStore::open(folder(), std::nullopt));

    auto right = StateStore::open(folder(), "right");
    ASSERT_TRUE(right);
    auto loaded = (*right)->load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sync_token, "s42_7");
}

TEST_F(SealedStore, ValueMovedToAnotherRowFailsToOpen) {
    {
        auto store = StateStore::open(folder(), "pw");
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->apply(sample_changes()));
    }
    // Copy the sealed m.room.name value over the member event's row.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(raw,
                          "UPDATE room_state SET value = (SELECT value FROM room_state ORDER BY key LIMIT 1) "
                          "WHERE key = (SELECT key FROM room_state ORDER BY key DESC LIMIT 1)",
                          nullptr, nullptr, &err);
    sqlite3_free(err);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK);

    auto store = StateStore::open(folder(), "pw");
    ASSERT_TRUE(store);
    auto loaded = (*store)->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(mx::kind_of(loaded.error()), mx::ErrorKind::Store);
}

// In a store without sealing, values are plain JSON on disk: a damaged one fails the load with a
// store error, a value of the wrong shape is skipped or refused, and nothing crashes.
TEST(UnsealedStore, DamagedValuesFailTheLoadOrAreSkipped) {
    struct Case {
        const char* table;
        const char* value;
        bool loads;
    };
    const std::vector<Case> cases = {
        {"account_data", "{\"type\":", false},   // cut short
        {"account_data", "[1,2]", true},         // not an event: skipped
        {"account_data", "{\"type\":5}", true},  // type of the wrong kind: skipped
        {"rooms", "not json", false},
        {"rooms", "[1]", false},                            // not an object
        {"rooms", "{\"room_id\":5,\"record\":{}}", false},  // id of the wrong kind
        // Counts of recent events of the wrong kind: none
        {"rooms", "{\"room_id\":\"!r:x\",\"recent\":\"all\",\"record\":{}}", true},
        {"rooms", "{\"room_id\":\"!r:x\",\"recent\":-1,\"record\":{}}", true},
        {"room_state", "{\"a\":1} trailing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " = " + c.value);
        QTemporaryDir dir;
        const auto folder = std::filesystem::path(dir.path().toStdString()) / "store";
        {
            auto store = mx::store::UnsealedStateStoreForTests::open(folder);
            ASSERT_TRUE(store) << store.error().display();
            ASSERT_TRUE((*store)->apply(sample_changes()));
        }
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((folder / StateStore::kFileName).c_str(), &raw), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("UPDATE ") + c.table + " SET value = ?1";
        ASSERT_EQ(sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        sqlite3_bind_blob(st, 1, c.value, static_cast<int>(std::strlen(c.value)), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
        sqlite3_close(raw);

        auto store = mx::store::UnsealedStateStoreForTests::open(folder);
        ASSERT_TRUE(store) << store.error().display();
        auto loaded = (*store)->load();
        EXPECT_EQ(loaded.has_value(), c.loads);
        if (loaded && c.table == std::string("rooms")) {
            ASSERT_EQ(loaded->rooms.size(), 1u);
            EXPECT_TRUE(loaded->rooms[0].recent.empty());
        } else if (loaded) {
            EXPECT_TRUE(loaded->account_data.empty());
        } else {
            EXPECT_EQ(mx::kind_of(loaded.error()), mx::ErrorKind::Store);
        }
    }
}

// A room's recent events are the newest of its chain, as many as its row says: events paged in
// before them stay out, and a room forgotten and joined again starts with none.
TEST_P(StateStoreModes, RecentEventsAreTheNewestOfTheChain) {
    auto msg = [](const std::string& id) {
        return json{{"type", "m.room.message"}, {"event_id", id}, {"content", {{"body", id}}}};
    };
    auto ids = [](const mx::store::LoadedRoom& room) {
        std::vector<std::string> out;
        for (const auto& e : room.recent) out.push_back(e["event_id"]);
        return out;
    };
    auto store = open_store();
    ASSERT_TRUE(store) << store.error().display();
    StateChanges first;
    first.rooms[kRoom] = {json{{"membership", "join"}}, 2};
    for (int i = 0; i < 3; ++i) {
        const std::string id = "$e" + std::to_string(i);
        first.events.chain.push_back({kRoom, i, id, msg(id)});
    }
    ASSERT_TRUE((*store)->apply(first));
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(ids(loaded->rooms[0]), (std::vector<std::string>{"$e1", "$e2"}));

    StateChanges next;  // one more from sync, one older paged in
    next.rooms[kRoom] = {json{{"membership", "join"}}, 3};
    next.events.chain.push_back({kRoom, 3, "$e3", msg("$e3")});
    next.events.chain.push_back({kRoom, -1, "$old", msg("$old")});
    ASSERT_TRUE((*store)->apply(next));
    loaded = (*store)->load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ids(loaded->rooms[0]), (std::vector<std::string>{"$e1", "$e2", "$e3"}));

    StateChanges more_than_held;
    more_than_held.rooms[kRoom] = {json{{"membership", "join"}}, 50};
    ASSERT_TRUE((*store)->apply(more_than_held));
    loaded = (*store)->load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(ids(loaded->rooms[0]), (std::vector<std::string>{"$old", "$e0", "$e1", "$e2", "$e3"}));

    StateChanges forget;
    forget.forgotten_rooms.push_back(kRoom);
    forget.events.forgotten_rooms.push_back(kRoom);
    ASSERT_TRUE((*store)->apply(forget));
    StateChanges back;
    back.rooms[kRoom] = {json{{"membership", "join"}}, 1};
    back.events.chain.push_back({kRoom, 0, "$new", msg("$new")});
    ASSERT_TRUE((*store)->apply(back));
    loaded = (*store)->load();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(ids(loaded->rooms[0]), (std::vector<std::string>{"$new"}));
}

// A store from before schema version 3 (recent events inside the room record) opens with them
// taken from the chain: as many of them as the chain ends with, the rest counted as a gap.
TEST(StoreMigration, RecentEventsOfOlderStoresComeFromTheChain) {
    auto msg = [](const std::string& id) {
        return json{{"type", "m.room.message"}, {"event_id", id}, {"content", {{"body", kSecretBody}}}};
    };
    struct Case {
        const char* what;
        std::vector<std::string> recent, chain, kept;
        bool gappy;
    };
    const std::vector<Case> cases = {
        {"chain ends with them", {"$a", "$b"}, {"$x", "$a", "$b"}, {"$a", "$b"}, false},
        {"chain holds the newest only", {"$a", "$b", "$c"}, {"$b", "$c"}, {"$b", "$c"}, true},
        {"chain empty", {"$a"}, {}, {}, true},
        {"chain newer", {"$a", "$b"}, {"$a", "$b", "$z"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const auto folder = std::filesystem::path(dir.path().toStdString()) / "store";
        {
            auto store = StateStore::open(folder, "pw");
            ASSERT_TRUE(store) << store.error().display();
            StateChanges old;
            json recent = json::array();
            for (const auto& id : c.recent) recent.push_back(msg(id));
            old.rooms[kRoom] = {json{{"membership", "join"}, {"recent_gappy", false}, {"recent", recent}}, 0};
            for (std::size_t i = 0; i < c.chain.size(); ++i)
                old.events.chain.push_back({kRoom, static_cast<std::int64_t>(i), c.chain[i], msg(c.chain[i])});
            ASSERT_TRUE((*store)->apply(old));
        }
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((folder / StateStore::kFileName).c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);

        auto store = StateStore::open(folder, "pw");
        ASSERT_TRUE(store) << store.error().display();
        auto loaded = (*store)->load();
        ASSERT_TRUE(loaded) << loaded.error().display();
        ASSERT_EQ(loaded->rooms.size(), 1u);
        const auto& room = loaded->rooms[0];
        EXPECT_FALSE(room.record.contains("recent"));
        EXPECT_EQ(room.record["membership"], "join");
        EXPECT_EQ(room.record["recent_gappy"], c.gappy);
        std::vector<std::string> ids;
        for (const auto& e : room.recent) ids.push_back(e["event_id"]);
        EXPECT_EQ(ids, c.kept);
        EXPECT_EQ(file_bytes(folder / StateStore::kFileName).find(kSecretBody), std::string::npos);
        auto tables = (*store)->database().prepare("SELECT 1 FROM sqlite_master WHERE name = 'room_recent'");
        ASSERT_TRUE(tables);
        EXPECT_EQ(tables->step(), false);
    }
}

// A recent row that does not read back stops the move to the chain: the store does not open, is
// left as it was (schema 3, its rows in place), and opens once the row is mended.
TEST(StoreMigration, AFailedMoveChangesNothing) {
    QTemporaryDir dir;
    const auto folder = std::filesystem::path(dir.path().toStdString()) / "store";
    {
        auto store = mx::store::UnsealedStateStoreForTests::open(folder);
        ASSERT_TRUE(store) << store.error().display();
        StateChanges old;
        old.rooms[kRoom] = {json{{"membership", "join"}}, 0};
        old.events.chain.push_back({kRoom, 0, "$a", json{{"type", "m.room.message"}, {"event_id", "$a"}}});
        ASSERT_TRUE((*store)->apply(old));
    }
    // Schema 3 by hand: unsealed, a row's key is the room id itself and its value plain JSON.
    const auto db = folder / StateStore::kFileName;
    auto sql = [&](const std::string& text) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
        sqlite3_close(raw);
    };
    sql(std::string("CREATE TABLE room_recent (room BLOB NOT NULL, seq INTEGER NOT NULL, value BLOB NOT NULL,"
                    " PRIMARY KEY (room, seq)) WITHOUT ROWID;"
                    "INSERT INTO room_recent VALUES (CAST('") +
        kRoom + "' AS BLOB), 0, CAST('{\"event_id\":' AS BLOB)); PRAGMA user_version = 3");

    auto broken = mx::store::UnsealedStateStoreForTests::open(folder);
    ASSERT_FALSE(broken);
    EXPECT_EQ(mx::kind_of(broken.error()), mx::ErrorKind::Store);
    EXPECT_EQ(rows_and_version(db, "room_recent"), std::make_pair(1, 3));

    sql("UPDATE room_recent SET value = CAST('{\"event_id\":\"$a\"}' AS BLOB)");
    auto store = mx::store::UnsealedStateStoreForTests::open(folder);
    ASSERT_TRUE(store) << store.error().display();
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->rooms.size(), 1u);
    ASSERT_EQ(loaded->rooms[0].recent.size(), 1u);
    EXPECT_EQ(loaded->rooms[0].recent[0]["event_id"], "$a");
    EXPECT_FALSE(loaded->rooms[0].record.contains("recent_gappy"));
}

// A store of schema 4 keeps its chain in a table keyed by (room, seq). It opens with every event
// in its place in a table of row numbers, its sealed values still opening, and the chain's rules
// unchanged: an event already held, or a place already taken, is not written again.
TEST(StoreMigration, TheChainMovesToRowNumbersWithEveryEventKept) {
    auto msg = [](const std::string& id) {
        return json{{"type", "m.room.message"}, {"event_id", id}, {"content", {{"body", kSecretBody}}}};
    };
    const std::string other = "!other:example.org";
    QTemporaryDir dir;
    const auto folder = std::filesystem::path(dir.path().toStdString()) / "store";
    {
        auto store = StateStore::open(folder, "pw");
        ASSERT_TRUE(store) << store.error().display();
        StateChanges old;
        old.rooms[kRoom] = {json{{"membership", "join"}}, 2};
        old.rooms[other] = {json{{"membership", "join"}}, 1};
        for (int i = -1; i < 4; ++i) {
            const std::string id = "$r" + std::to_string(i);
            old.events.chain.push_back({kRoom, i, id, msg(id)});
        }
        old.events.chain.push_back({other, 0, "$o0", msg("$o0")});
        ASSERT_TRUE((*store)->apply(old));
    }
    // Schema 4 by hand: the same rows in the table as it was.
    const auto db = folder / StateStore::kFileName;
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        const char* back =
            "BEGIN;"
            "CREATE TABLE chain4 (room BLOB NOT NULL, seq INTEGER NOT NULL, event BLOB NOT NULL, value BLOB NOT NULL,"
            " PRIMARY KEY (room, seq)) WITHOUT ROWID;"
            "INSERT INTO chain4 SELECT room, seq, event, value FROM event_chain;"
            "DROP TABLE event_chain; ALTER TABLE chain4 RENAME TO event_chain;"
            "CREATE UNIQUE INDEX event_chain_by_event ON event_chain(room, event);"
            "PRAGMA user_version = 4; COMMIT;";
        ASSERT_EQ(sqlite3_exec(raw, back, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
        sqlite3_close(raw);
    }

    auto store = StateStore::open(folder, "pw");
    ASSERT_TRUE(store) << store.error().display();
    auto& database = (*store)->database();
    auto layout = database.prepare("SELECT sql FROM sqlite_master WHERE name = 'event_chain'");
    ASSERT_TRUE(layout);
    ASSERT_EQ(layout->step(), true);
    EXPECT_EQ(layout->column_text(0).find("WITHOUT ROWID"), std::string::npos) << layout->column_text(0);

    auto ids_before = [&](const std::string& room, std::int64_t before) {
        auto rows = mx::store::load_chain_before(database, (*store)->cipher(), room, before, 10);
        EXPECT_TRUE(rows) << rows.error().display();
        std::vector<std::string> out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r.event_id + "@" + std::to_string(r.seq));
        return out;
    };
    EXPECT_EQ(ids_before(kRoom, 100), (std::vector<std::string>{"$r3@3", "$r2@2", "$r1@1", "$r0@0", "$r-1@-1"}));
    EXPECT_EQ(ids_before(other, 100), (std::vector<std::string>{"$o0@0"}));
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    ASSERT_EQ(loaded->rooms.size(), 2u);

    StateChanges more;
    more.events.chain.push_back({kRoom, 4, "$r1", msg("$r1")});    // held already, at another place
    more.events.chain.push_back({kRoom, 3, "$new", msg("$new")});  // a place already taken
    more.events.chain.push_back({kRoom, 4, "$r4", msg("$r4")});
    more.events.chain.push_back({other, 1, "$r1", msg("$r1")});  // the same id in another room is its own
    ASSERT_TRUE((*store)->apply(more));
    EXPECT_EQ(ids_before(kRoom, 100),
              (std::vector<std::string>{"$r4@4", "$r3@3", "$r2@2", "$r1@1", "$r0@0", "$r-1@-1"}));
    EXPECT_EQ(ids_before(other, 100), (std::vector<std::string>{"$r1@1", "$o0@0"}));
    EXPECT_EQ(file_bytes(db).find(kSecretBody), std::string::npos);
}

// A chain row the new table cannot take stops the move: the store does not open and is left at
// schema 4 with its rows, and opens once the row is mended.
TEST(StoreMigration, AChainThatCannotMoveChangesNothing) {
    QTemporaryDir dir;
    const auto folder = std::filesystem::path(dir.path().toStdString()) / "store";
    { ASSERT_TRUE(mx::store::UnsealedStateStoreForTests::open(folder)); }
    const auto db = folder / StateStore::kFileName;
    auto sql = [&](const std::string& text) {
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text;
        sqlite3_close(raw);
    };
    // Schema 4 by hand, with a row whose value is missing.
    sql("DROP TABLE event_chain;"
        "CREATE TABLE event_chain (room BLOB NOT NULL, seq INTEGER NOT NULL, event BLOB NOT NULL, value BLOB,"
        " PRIMARY KEY (room, seq)) WITHOUT ROWID;"
        "CREATE UNIQUE INDEX event_chain_by_event ON event_chain(room, event);"
        "INSERT INTO event_chain VALUES (CAST('!r:t.org' AS BLOB), 0, CAST('$a' AS BLOB), NULL);"
        "PRAGMA user_version = 4;");
    auto count_and_version = [&] { return rows_and_version(db, "event_chain"); };

    auto broken = mx::store::UnsealedStateStoreForTests::open(folder);
    ASSERT_FALSE(broken);
    EXPECT_EQ(mx::kind_of(broken.error()), mx::ErrorKind::Store);
    EXPECT_EQ(count_and_version(), std::make_pair(1, 4));

    sql("UPDATE event_chain SET value = CAST('{\"event_id\":\"$a\"}' AS BLOB)");
    auto store = mx::store::UnsealedStateStoreForTests::open(folder);
    ASSERT_TRUE(store) << store.error().display();
    store->reset();
    EXPECT_EQ(count_and_version(), std::make_pair(1, 5));
}

TEST_F(SealedStore, NewerSchemaIsRefused) {
    { ASSERT_TRUE(StateStore::open(folder(), "pw")); }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    auto store = StateStore::open(folder(), "pw");
    ASSERT_FALSE(store);
    EXPECT_EQ(mx::kind_of(store.error()), mx::ErrorKind::Store);
}

// A store whose key material is gone or damaged must not be taken for a new one: it fails to open
// with a clear error, its file is left as it was, and it opens again once the material is back.
TEST_F(SealedStore, MissingOrDamagedKeyMaterialFailsAndChangesNothing) {
    struct Case {
        const char* name;
        const char* damage;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"cipher row lost", "DELETE FROM meta WHERE key = 'cipher'", "store key material is missing"},
        {"wrapped key lost", "DELETE FROM meta WHERE key = 'wrapped_key'", "store key material is missing"},
        {"salt lost", "DELETE FROM meta WHERE key = 'salt'", "store key material is missing"},
        {"salt cut short", "UPDATE meta SET value = substr(value, 1, 8) WHERE key = 'salt'",
         "store key material is damaged"},
        {"meta table dropped", "DROP TABLE meta", "store key material is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        {
            auto store = StateStore::open(folder(), "pw");
            ASSERT_TRUE(store) << store.error().display();
            ASSERT_TRUE((*store)->apply(sample_changes()));
        }
        auto exec = [&](const std::string& sql) {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
            sqlite3_close(raw);
        };
        exec("CREATE TABLE saved_meta AS SELECT * FROM meta");
        exec(c.damage);
        const std::string before = file_bytes(db());

        auto store = StateStore::open(folder(), "pw");
        ASSERT_FALSE(store);
        EXPECT_EQ(mx::kind_of(store.error()), mx::ErrorKind::Store);
        EXPECT_EQ(store.error().cause(), c.error);
        EXPECT_EQ(file_bytes(db()), before);

        exec("DROP TABLE IF EXISTS meta");
        exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value BLOB NOT NULL)");
        exec("INSERT INTO meta SELECT * FROM saved_meta");
        auto healed = StateStore::open(folder(), "pw");
        ASSERT_TRUE(healed) << healed.error().display();
        auto loaded = (*healed)->load();
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->sync_token, "s42_7");
    }
}

// A new store appears whole or not at all: a failure while creating it leaves no key behind.
TEST_F(SealedStore, CreationIsOneTransaction) {
    std::filesystem::create_directories(folder());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    // A table in the way makes the schema step fail after the key was written.
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE rooms (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    ASSERT_FALSE(StateStore::open(folder(), "pw"));
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(raw, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "rooms");
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

TEST_F(SealedStore, BelongsToOneSession) {
    auto store = StateStore::open(folder(), "pw");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->bind_session({"@a:example.org", "DEV"}));
    EXPECT_TRUE((*store)->bind_session({"@a:example.org", "DEV"}));
    EXPECT_FALSE((*store)->bind_session({"@a:example.org", "OTHER"}));
    EXPECT_FALSE((*store)->bind_session({"@b:example.org", "DEV"}));
}

TEST(StoreExecutor, RunsOnTheStoreThreadAndRefusesAfterShutdown) {
    mx::store::StoreExecutor executor;
    auto name = QCoro::waitFor(executor.run([]() -> kivo::Result<std::string> {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        return std::string(buf);
    }));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "mx-store");
    executor.shutdown();
    bool ran = false;
    auto after = QCoro::waitFor(executor.run([&]() -> kivo::Result<void> {
        ran = true;
        return {};
    }));
    EXPECT_FALSE(after);
    EXPECT_FALSE(ran);
}

// A job that throws fails as a store error; the store thread goes on with the next one.
TEST(StoreExecutor, AThrowingJobFailsAloneAndTheThreadGoesOn) {
    mx::store::StoreExecutor executor;
    auto thrown = QCoro::waitFor(executor.run([]() -> kivo::Result<int> {
        (void)json::parse("[1, 2").get<int>();
        return 1;
    }));
    ASSERT_FALSE(thrown);
    EXPECT_EQ(mx::kind_of(thrown.error()), mx::ErrorKind::Store);
    auto blocking = executor.run_blocking([]() -> kivo::Result<int> { throw std::runtime_error("broken"); });
    EXPECT_FALSE(blocking);
    auto next = QCoro::waitFor(executor.run([]() -> kivo::Result<int> { return 2; }));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 2);
}

// A job's result reaches the caller without a copy: a restore's loaded state is most of the
// session's memory, and each copy of it was paid again on the client thread.
TEST(StoreExecutor, HandsTheResultOverWithoutCopyingIt) {
    struct Counted {
        std::shared_ptr<int> copies = std::make_shared<int>(0);
        Counted() = default;
        Counted(const Counted& o) : copies(o.copies) { ++*copies; }
        Counted(Counted&&) noexcept = default;
        Counted& operator=(const Counted&) = delete;
        Counted& operator=(Counted&&) noexcept = default;
        ~Counted() = default;
    };
    mx::store::StoreExecutor executor;
    auto done = QCoro::waitFor(executor.run([]() -> kivo::Result<Counted> { return Counted{}; }));
    ASSERT_TRUE(done);
    EXPECT_EQ(*done->copies, 0);
}

}  // namespace
