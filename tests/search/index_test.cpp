#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "core/files.h"
#include "fixture.h"
#include "search/index.h"
#include "search/writer.h"

namespace kivo::search {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeyStore;
using testing::LogCapture;
using testing::TempDir;

IndexEntry text_entry(std::string event, std::string sender, std::string body, std::int64_t ts = 1000) {
    IndexEntry e;
    e.event_id = std::move(event);
    e.sender_id = std::move(sender);
    e.sender_name = "Имя " + e.sender_id;
    e.ts = ts;
    e.content = EntryContent::text;
    e.body = std::move(body);
    return e;
}

void sql_exec(const fs::path& db, const std::string& statement) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(conn, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(conn);
}

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_open(SearchIndex& index) {
    return index.with_state([](IndexState& s) { return s.conn != nullptr; });
}

class SearchIndexFiles : public ::testing::Test {
public:
    std::shared_ptr<SearchIndex> open() {
        auto index = open_search_index(dir.path(), {store.fn()});
        EXPECT_TRUE(index) << (index ? "" : index.error().display());
        return index ? *index : nullptr;
    }
    // Writes two messages from two senders and closes the index.
    void seed() {
        auto index = open();
        index_batch(*index, {text_entry("$1", "@ann:x", "привет мир"), text_entry("$2", "@bob:x", "hello мир")},
                    "!r:x");
    }
    fs::path db() const { return dir.path() / "index.sqlite"; }
    fs::path key() const { return dir.path() / "key.bin"; }

    TempDir dir;
    FakeKeyStore store;
};

TEST_F(SearchIndexFiles, FreshFolderGetsKeyAndSchema) {
    const fs::path folder = dir.path() / "store-1" / "search";
    auto index = open_search_index(folder, {store.fn()});
    ASSERT_TRUE(index);
    EXPECT_TRUE(is_open(**index));
    auto plain = store.fn()(read_bytes(folder / "key.bin"), false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 32u);
    EXPECT_EQ(fs::status(folder / "key.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Another session's folder gets a key of its own.
    auto other = open_search_index(dir.path() / "store-2" / "search", {store.fn()});
    ASSERT_TRUE(other);
    EXPECT_NE((*other)->index_id("@same:x"), (*index)->index_id("@same:x"));

    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "index.sqlite").c_str(), &conn), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn, "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM meta)", -1,
                       &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), kSchemaVersion);
    EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
}

TEST_F(SearchIndexFiles, ReopenLoadsTermsSendersAndCount) {
    seed();
    auto index = open();
    ASSERT_TRUE(is_open(*index));
    index->with_state([&](IndexState& s) {
        EXPECT_EQ(s.message_total, 2u);
        EXPECT_EQ(s.terms.size(), 3u);  // привет, мир, hello
        ASSERT_TRUE(s.term_by_word.contains("мир"));
        const auto& mir = s.terms[s.term_by_word.at("мир")];
        EXPECT_EQ(mir.frequency, 2);
        EXPECT_EQ(mir.token, index->word_token("мир"));
        ASSERT_EQ(s.senders.size(), 2u);
        EXPECT_EQ(s.senders.at(index->index_id("@ann:x")).name, "Имя @ann:x");
    });
}

// A term row whose word no longer decrypts is skipped at open; indexing the word again must
// repair the row, or the word stays unsearchable after every restart.
TEST_F(SearchIndexFiles, UnreadableTermRowIsRewrittenWhenTheWordReturns) {
    seed();
    const std::string token = open()->word_token("мир");
    sql_exec(db(), "UPDATE term SET word = x'00' WHERE token = '" + token + "'");
    {
        auto index = open();
        EXPECT_FALSE(index->with_state([](IndexState& s) { return s.term_by_word.contains("мир"); }));
        index_batch(*index, {text_entry("$3", "@ann:x", "снова мир")}, "!r:x");
        index->with_state([](IndexState& s) { EXPECT_EQ(s.terms[s.term_by_word.at("мир")].frequency, 3); });
    }
    auto index = open();
    index->with_state([&](IndexState& s) {
        ASSERT_TRUE(s.term_by_word.contains("мир"));
        const auto& mir = s.terms[s.term_by_word.at("мир")];
        EXPECT_EQ(mir.token, token);
        EXPECT_EQ(mir.frequency, 3);  // the occurrences written before the damage still count
        auto stmt = s.conn->prepare("SELECT count(*) FROM term WHERE token = ?");
        stmt->bind(1, std::string_view(token));
        ASSERT_TRUE(*stmt->step());
        EXPECT_EQ(stmt->column_int(0), 1);
    });
}

// Crawled pages keep their term counts in memory; closing the index writes them, and a live
// batch writes everything that was waiting.
TEST_F(SearchIndexFiles, CrawledFrequenciesReachTheDisk) {
    auto disk_sum = [](SearchIndex& index) {
        return index.with_state([](IndexState& s) {
            auto stmt = s.conn->prepare("SELECT sum(frequency) FROM term");
            (void)*stmt->step();
            return stmt->column_int(0);
        });
    };
    {
        auto index = open();
        index_crawl_batch_blocking(*index, {text_entry("$1", "@ann:x", "мир мир")}, "!r:x");
    }
    {
        auto index = open();
        index->with_state([](IndexState& s) { EXPECT_EQ(s.terms[s.term_by_word.at("мир")].frequency, 2); });
        index_crawl_batch_blocking(*index, {text_entry("$2", "@ann:x", "мир дом")}, "!r:x");
        index_batch(*index, {text_entry("$3", "@ann:x", "сад")}, "!r:x");
        EXPECT_EQ(disk_sum(*index), 5);
    }
}

// Every way an index can stop belonging to the key ends in a logged reset and an empty index.
TEST_F(SearchIndexFiles, ForeignOrBrokenIndexIsReset) {
    struct Case {
        std::string name;
        std::function<void(SearchIndexFiles&)> spoil;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"other key", [](SearchIndexFiles& t) { t.store.owner = "someone else"; }, "индекс сброшен: not our data"},
        {"short key",
         [](SearchIndexFiles& t) {
             auto blob = *t.store.fn()(std::vector<std::uint8_t>(31, 1), true);
             std::ofstream(t.key(), std::ios::binary | std::ios::trunc)
                 .write(reinterpret_cast<char*>(blob.data()), blob.size());
         },
         "индекс сброшен: ключ не подходит"},
        {"copied database",
         [](SearchIndexFiles& t) {
             TempDir other;
             FakeKeyStore s2;
             auto idx = open_search_index(other.path(), {s2.fn()});
             (*idx).reset();
             fs::copy_file(other.path() / "index.sqlite", t.db(), fs::copy_options::overwrite_existing);
         },
         "индекс сброшен: расшифровка"},
        {"wrong probe",
         [](SearchIndexFiles& t) {
             // A valid record of another 4-byte text under the right key.
             auto idx = t.open();
             auto record = *idx->encrypt_record(as_bytes("nope"));
             idx.reset();
             sqlite3* conn = nullptr;
             sqlite3_open(t.db().c_str(), &conn);
             sqlite3_stmt* stmt = nullptr;
             sqlite3_prepare_v2(conn, "UPDATE meta SET probe = ?", -1, &stmt, nullptr);
             sqlite3_bind_blob(stmt, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
             sqlite3_step(stmt);
             sqlite3_finalize(stmt);
             sqlite3_close(conn);
         },
         "индекс сброшен: ключ не подходит"},
        {"not a database",
         [](SearchIndexFiles& t) { std::ofstream(t.db(), std::ios::trunc) << std::string(8192, 'z'); },
         "индекс сброшен: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = FakeKeyStore{};
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        seed();
        c.spoil(*this);
        LogCapture log;
        auto index = open();
        ASSERT_TRUE(index);
        EXPECT_TRUE(is_open(*index));
        EXPECT_NE(log.all().find(c.logged), std::string::npos) << log.all();
        index->with_state([](IndexState& s) {
            EXPECT_EQ(s.message_total, 0u);
            EXPECT_TRUE(s.terms.empty());
            EXPECT_TRUE(s.senders.empty());
        });
        // The fresh index is usable and survives a reopen.
        index_batch(*index, {text_entry("$9", "@c:x", "снова")}, "!r:x");
        index.reset();
        auto again = open();
        EXPECT_EQ(again->with_state([](IndexState& s) { return s.message_total; }), 1u);
    }
}

// Only proof that the files are not an index of ours deletes them. A newer program's schema, a
// symlink in the file's place or a database that cannot be reached leave everything as it was.
TEST_F(SearchIndexFiles, FailureWithoutProofKeepsTheFiles) {
    struct Case {
        std::string name;
        std::function<void(SearchIndexFiles&)> spoil, mend;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"newer schema", [](SearchIndexFiles& t) { sql_exec(t.db(), "PRAGMA user_version=7"); },
         [](SearchIndexFiles& t) { sql_exec(t.db(), "PRAGMA user_version=1"); }, "неизвестная схема 7"},
        {"symlink in place of the database",
         [](SearchIndexFiles& t) {
             fs::rename(t.db(), t.dir.path() / "moved.sqlite");
             fs::create_symlink(t.dir.path() / "moved.sqlite", t.db());
         },
         [](SearchIndexFiles& t) {
             fs::remove(t.db());
             fs::rename(t.dir.path() / "moved.sqlite", t.db());
         },
         "индекс недоступен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = FakeKeyStore{};
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        seed();
        c.spoil(*this);
        const auto files_before = read_bytes(fs::exists(dir.path() / "moved.sqlite") ? dir.path() / "moved.sqlite"
                                                                                     : db());
        LogCapture log;
        auto index = open();
        ASSERT_TRUE(index);
        EXPECT_FALSE(is_open(*index));
        EXPECT_EQ(log.all().find("сброшен"), std::string::npos) << log.all();
        EXPECT_NE(log.all().find(c.logged), std::string::npos) << log.all();
        index.reset();
        EXPECT_EQ(read_bytes(fs::exists(dir.path() / "moved.sqlite") ? dir.path() / "moved.sqlite" : db()),
                  files_before);
        c.mend(*this);
        EXPECT_EQ(open()->with_state([](IndexState& s) { return s.message_total; }), 2u);
    }
}

// Another connection holding the database for a moment is waited for, not taken for damage.
TEST_F(SearchIndexFiles, BusyDatabaseIsWaitedFor) {
    seed();
    std::promise<void> holding;
    std::thread holder([&] {
        sqlite3* conn = nullptr;
        sqlite3_open(db().c_str(), &conn);
        sqlite3_exec(conn, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
        holding.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(conn, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(conn);
    });
    holding.get_future().wait();
    LogCapture log;
    auto index = open();
    holder.join();
    ASSERT_TRUE(is_open(*index)) << log.all();
    EXPECT_EQ(index->with_state([](IndexState& s) { return s.message_total; }), 2u);
}

// A new key that cannot be stored is an error: an index under it would be wiped at the next start.
TEST_F(SearchIndexFiles, KeyThatCannotBeSavedIsAnError) {
    struct Case {
        std::string name;
        bool seeded;
        std::function<void(SearchIndexFiles&)> break_saving;
    };
    const std::vector<Case> cases = {
        {"protecting fails", false, [](SearchIndexFiles& t) { t.store.available = false; }},
        {"writing fails", false, [](SearchIndexFiles&) { kivo::detail::set_fail_before_rename(true); }},
        {"writing the replacement of a foreign key fails", true,
         [](SearchIndexFiles& t) {
             t.store.owner = "someone else";
             kivo::detail::set_fail_before_rename(true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store = FakeKeyStore{};
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        if (c.seeded) seed();
        const auto key_before = read_bytes(key());
        c.break_saving(*this);
        auto index = open_search_index(dir.path(), {store.fn()});
        kivo::detail::set_fail_before_rename(false);
        ASSERT_FALSE(index);
        EXPECT_NE(index.error().display().find("ключ индекса не сохранён"), std::string::npos)
            << index.error().display();
        EXPECT_EQ(read_bytes(key()), key_before);
        EXPECT_EQ(fs::exists(db()), c.seeded);
    }
}

// The index files are as private as the state store's, whatever the umask, and old ones are narrowed.
TEST_F(SearchIndexFiles, FilesArePrivate) {
    const mode_t old_mask = ::umask(0);
    auto index = open();
    ::umask(old_mask);
    index_batch(*index, {text_entry("$1", "@ann:x", "привет")}, "!r:x");
    auto mode = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(db().native() + suffix), 0600u) << suffix;
    EXPECT_EQ(mode(key()), 0600u);
    EXPECT_EQ(mode(dir.path()), 0700u);
    index.reset();

    ::chmod(db().c_str(), 0644);
    index = open();
    EXPECT_EQ(mode(db()), 0600u);
}

// A key that exists but cannot be unprotected right now must not cost the user the index.
TEST_F(SearchIndexFiles, UnavailableKeyStoreKeepsIndex) {
    seed();
    const auto key_before = read_bytes(key());
    const auto db_size = fs::file_size(db());
    store.available = false;
    LogCapture log;
    auto index = open_search_index(dir.path(), {store.fn()});
    ASSERT_FALSE(index);
    EXPECT_NE(index.error().display().find("keyring locked"), std::string::npos);
    EXPECT_NE(log.all().find("индекс недоступен"), std::string::npos);
    EXPECT_EQ(read_bytes(key()), key_before);
    ASSERT_TRUE(fs::exists(db()));
    EXPECT_EQ(fs::file_size(db()), db_size);

    store.available = true;
    auto reopened = open();
    EXPECT_EQ(reopened->with_state([](IndexState& s) { return s.message_total; }), 2u);
}

TEST_F(SearchIndexFiles, CorruptedTermRowIsSkipped) {
    seed();
    sql_exec(db(),
             "UPDATE term SET word = x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c' "
             "WHERE token = (SELECT min(token) FROM term)");
    sql_exec(db(), "UPDATE sender SET payload = x'00' WHERE id = (SELECT min(id) FROM sender)");
    auto index = open();
    index->with_state([](IndexState& s) {
        EXPECT_EQ(s.terms.size(), 2u);
        EXPECT_EQ(s.term_by_word.size(), 2u);
        EXPECT_EQ(s.senders.size(), 1u);
        EXPECT_EQ(s.message_total, 2u);
    });
}

TEST_F(SearchIndexFiles, UncreatableDatabaseStaysClosed) {
    open().reset();
    fs::remove(db());
    fs::create_directories(db() / "blocker");  // a folder where the file should be
    LogCapture log;
    auto index = open();
    ASSERT_TRUE(index);
    EXPECT_FALSE(is_open(*index));
    // Not proof of a broken index, so nothing is deleted.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines.back().find("error поиск: индекс недоступен: "), std::string::npos) << log.all();
    EXPECT_TRUE(fs::exists(db() / "blocker"));
    EXPECT_EQ(index_disk_size_blocking(*index).message_total, 0u);
    // Writes to a closed index are reported as not written.
    auto summary = index_batch(*index, {text_entry("$1", "@a:x", "слово")}, "!r:x");
    EXPECT_TRUE(summary.failure.has_value());
}

TEST_F(SearchIndexFiles, SettingsResetEmptiesAndKeepsKey) {
    seed();
    auto index = open();
    const auto key_before = read_bytes(key());
    const auto id_before = index->index_id("$1");
    reset_index_blocking(*index);
    EXPECT_TRUE(is_open(*index));
    index->with_state([](IndexState& s) {
        EXPECT_EQ(s.message_total, 0u);
        EXPECT_TRUE(s.terms.empty());
        EXPECT_TRUE(s.term_by_word.empty());
        EXPECT_TRUE(s.senders.empty());
    });
    EXPECT_EQ(read_bytes(key()), key_before);
    EXPECT_EQ(index->index_id("$1"), id_before);
}

// Live messages keep arriving while the user rebuilds the index: each one either lands before a
// reset (and goes with it) or after it, never in a gap where the index has no database.
TEST_F(SearchIndexFiles, LiveWritesDuringResetsAreNeverRefused) {
    auto index = open();
    std::atomic<bool> resetting = true;
    std::atomic<int> refused = 0;
    std::atomic<int> written = 0;
    std::thread live([&] {
        int i = 0;
        auto write = [&] {
            const auto summary = index_batch(*index, {text_entry("$live" + std::to_string(i++), "@a:x", "живое")},
                                             "!r:x");
            summary.failure ? ++refused : ++written;
        };
        while (resetting.load()) write();
        // Five more once the resets are over.
        for (int extra = 0; extra < 5; ++extra) write();
    });
    for (int i = 0; i < 30; ++i) reset_index_blocking(*index);
    resetting = false;
    live.join();
    EXPECT_EQ(refused.load(), 0) << written.load() << " written";
    // What came after the last reset is in the database on disk, not only in memory.
    const auto total = index->with_state([](IndexState& s) { return s.message_total; });
    EXPECT_GE(total, 5u);
    index.reset();
    auto reopened = open();
    EXPECT_EQ(reopened->with_state([](IndexState& s) { return s.message_total; }), total);
}

// Two rebuilds started together (the button is back at once) end with one open database whose
// file is the one on disk.
TEST_F(SearchIndexFiles, ConcurrentResetsLeaveTheIndexOnDisk) {
    seed();
    auto index = open();
    for (int round = 0; round < 20; ++round) {
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto reset = [&] {
            start.wait();
            reset_index_blocking(*index);
        };
        std::thread first(reset), second(reset);
        go.set_value();
        first.join();
        second.join();
        ASSERT_TRUE(is_open(*index)) << "round " << round;
        ASSERT_TRUE(fs::exists(db())) << "round " << round;
        const auto summary = index_batch(*index, {text_entry("$after" + std::to_string(round), "@a:x", "после сброса")},
                                         "!r:x");
        ASSERT_FALSE(summary.failure) << "round " << round;
        // A second reader of the same files sees the write: the connection is not on a deleted file.
        auto other = open();
        ASSERT_EQ(other->with_state([](IndexState& s) { return s.message_total; }), 1u) << "round " << round;
    }
}

TEST_F(SearchIndexFiles, DiskSizeCountsDatabaseAndLog) {
    seed();
    auto index = open();
    auto size = index_disk_size_blocking(*index);
    std::uint64_t expected = fs::file_size(db());
    std::error_code ec;
    if (auto wal = fs::file_size(fs::path(db().string() + "-wal"), ec); !ec) expected += wal;
    EXPECT_EQ(size.message_total, 2u);
    EXPECT_EQ(size.bytes, expected);
    EXPECT_GT(size.bytes, 0u);
}

TEST_F(SearchIndexFiles, CrawlStatesRoundTrip) {
    auto index = open();
    CrawlState state;
    state.newest_ts = 5;
    state.oldest_event_id = "$old";
    state.stalls = 2;
    index->save_crawl_state("!a:x", state);
    index->save_crawl_state("!b:x", CrawlState{});
    const std::vector<std::string> rooms = {"!a:x", "!b:x", "!missing:x"};
    auto loaded = index->load_crawl_states(rooms);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.at("!a:x"), state);
    EXPECT_EQ(loaded.at("!b:x"), CrawlState{});
}

}  // namespace
}  // namespace kivo::search

namespace kivo::search {
namespace {

// With no protect function given, the key goes through the platform's data protection (forced to
// its key file here so no real keyring is touched).
TEST(SearchIndexPlatform, DefaultProtectionKeepsKeyAcrossOpens) {
    testing::TempDir dir;
    ::setenv("KIVO_KEYRING", "file", 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    const auto folder = dir.path() / "search";
    IndexId first_id{};
    {
        auto index = open_search_index(folder);
        ASSERT_TRUE(index) << index.error().display();
        first_id = (*index)->index_id("$e");
        index_batch(**index, {IndexEntry{"$e", "@a:x", "A", 1, EntryContent::text, "слово", {}, {}}}, "!r");
    }
    auto again = open_search_index(folder);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->index_id("$e"), first_id);
    EXPECT_EQ((*again)->with_state([](IndexState& s) { return s.message_total; }), 1u);
}

}  // namespace
}  // namespace kivo::search
