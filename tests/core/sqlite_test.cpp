/*
 * Tests the SQLite wrapper on in-memory and temporary databases, from single values up to whole
 * transactions. A statement is prepared or taken from the connection's cache, bound, then stepped.
 * A failed bind is remembered and comes out of the next step, which is why binds can be chained
 * without a check. The gathered-log tests write through a connection that collects its log writes
 * and verify the result through an ordinary one, including after a killed process and a failed
 * write. The last test checks how a full disk is recognised from an error.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <random>

#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace kivo::sql {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each call gives a new, empty database that disappears with its connection, so tests using it
// share nothing.
Connection memory() {
    auto db = Connection::open(":memory:");
    EXPECT_TRUE(db) << db.error().display();
    return std::move(*db);
}

// A payload type known only to these tests. Finding it in an error proves that the error was built
// by the connection's own make_error.
struct Tagged {
    std::string layer;
};
Error tagged_error(std::string text) { return Error::with_payload(std::move(text), Tagged{"store"}); }

// Drops the statement and keeps only success or the error, so that prepare and cached fit the same
// table of cases as exec.
Result<void> outcome(const Result<Statement>& r) {
    if (!r) return fail(r.error());
    return {};
}

TEST(CoreSqlite, ValuesRoundTripByType) {
    auto db = memory();
    // The column has no declared type, so SQLite applies no conversion and the stored type is the
    // one that was bound.
    ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
    struct Case {
        const char* name;
        std::function<void(Statement&)> bind;
        int type;
        std::function<void(const Statement&)> check;
    };
    // The blob starts with a zero byte and ends with 0xFF, so neither handling it as a C string
    // nor as UTF-8 would return it intact. The text case likewise has a NUL between two two-byte
    // letters, 5 bytes in all.
    const Bytes blob = {0, 1, 0xFF};
    const std::vector<Case> cases = {
        {"integer", [](Statement& s) { s.bind(1, std::int64_t{-9'000'000'000}); }, SQLITE_INTEGER,
         [](const Statement& s) { EXPECT_EQ(s.column_int(0), -9'000'000'000); }},
        {"text with NUL", [](Statement& s) { s.bind(1, std::string_view("п\0р", 5)); }, SQLITE_TEXT,
         [](const Statement& s) { EXPECT_EQ(s.column_text(0), std::string_view("п\0р", 5)); }},
        {"blob", [&](Statement& s) { s.bind(1, blob); }, SQLITE_BLOB,
         [&](const Statement& s) { EXPECT_EQ(s.column_bytes(0), blob); }},
        // An empty blob must stay a blob, or NOT NULL columns and blob comparisons break.
        {"empty blob", [](Statement& s) { s.bind(1, Bytes{}); }, SQLITE_BLOB,
         [](const Statement& s) { EXPECT_TRUE(s.column_blob(0).empty()); }},
        {"null", [](Statement& s) { s.bind_null(1); }, SQLITE_NULL,
         [](const Statement& s) { EXPECT_TRUE(s.column_is_null(0)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db.exec("DELETE FROM t"));
        auto insert = db.prepare("INSERT INTO t(v) VALUES (?1)");
        ASSERT_TRUE(insert);
        c.bind(*insert);
        ASSERT_TRUE(insert->exec());
        auto select = db.prepare("SELECT v FROM t");
        ASSERT_TRUE(select);
        auto row = select->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(select->column_type(0), c.type);
        c.check(*select);
        // The table is emptied before each case, so after one row the next step must report the
        // end, which is false and not an error.
        EXPECT_EQ(select->step(), false);
    }
}

TEST(CoreSqlite, FailuresCarrySqliteTextAndTheLayersKind) {
    TempDir dir;
    auto db = Connection::open((dir.path() / "a.sqlite").string(), {.make_error = tagged_error});
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(v NOT NULL)"));
    struct Case {
        const char* name;
        std::function<Result<void>()> run;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"exec", [&] { return db->exec("NOT SQL"); }, "sqlite exec: near \"NOT\": syntax error"},
        {"prepare", [&] { return outcome(db->prepare("SELECT nope FROM t")); }, "sqlite prepare: no such column: nope"},
        {"cached", [&] { return outcome(db->cached("SELECT * FROM missing")); },
         "sqlite prepare: no such table: missing"},
        {"step", [&]() -> Result<void> { return db->prepare("INSERT INTO t VALUES (NULL)")->exec(); },
         "sqlite step: NOT NULL constraint failed: t.v"},
        // A bind that fails is reported by the step after it, and nothing is written.
        {"bind", [&]() -> Result<void> { return db->prepare("INSERT INTO t VALUES (?1)")->bind(2, 5).exec(); },
         "sqlite bind: column index out of range"},
    };
    for (const auto& c : cases) {
        auto r = c.run();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.text) << c.name;
        ASSERT_NE(r.error().payload<Tagged>(), nullptr) << c.name;
    }
    // Two of the failing cases were inserts. A count of 0 shows that neither the rejected NULL nor
    // the statement with the bad bind left a row.
    auto count = db->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count && count->step());
    EXPECT_EQ(count->column_int(0), 0);

    auto missing = Connection::open((dir.path() / "no" / "such" / "x.sqlite").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "sqlite open: unable to open database file");
    // This connection was opened without make_error, so its error has the text but no layer
    // payload.
    EXPECT_EQ(missing.error().payload<Tagged>(), nullptr);
}

TEST(CoreSqlite, ResetClearsBindingsAndTheBindFailure) {
    auto db = memory();
    auto st = db.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    // The statement has one parameter, so index 3 is out of range. The bind only records that, and
    // step refuses to run.
    EXPECT_FALSE(st->bind(3, 1).step());
    st->reset();
    // Unless reset forgot the recorded failure, this step would fail again. With no value bound,
    // ?1 reads as NULL.
    ASSERT_EQ(st->step(), true);
    EXPECT_TRUE(st->column_is_null(0));
    // The statement still stands on a row, and SQLite refuses new bindings until it is reset.
    st->reset();
    ASSERT_EQ(st->bind(1, 7).step(), true);
    EXPECT_EQ(st->column_int(0), 7);
}

TEST(CoreSqlite, CachedStatementIsReusedAndResetWhenDropped) {
    auto db = memory();
    static constexpr const char* kSql = "SELECT ?1 + 1";
    sqlite3_stmt* first = nullptr;
    {
        auto st = db.cached(kSql);
        ASSERT_TRUE(st);
        ASSERT_EQ(st->bind(1, 1).step(), true);
        // Remembers the address of the connection's one prepared statement, to be compared after
        // the cache has handed it out again.
        first = sqlite3_next_stmt(db.handle(), nullptr);
        // Dropped mid-row: the next user must find it reset, without the old binding.
    }
    // The cache has to move along with the connection. The same address below shows that the
    // statement was not prepared again, and the null after it that no second one exists.
    Connection moved = std::move(db);
    auto st = moved.cached(kSql);
    ASSERT_TRUE(st);
    EXPECT_EQ(sqlite3_next_stmt(moved.handle(), nullptr), first);
    EXPECT_EQ(sqlite3_next_stmt(moved.handle(), first), nullptr);
    ASSERT_EQ(st->step(), true);
    EXPECT_TRUE(st->column_is_null(0));
    EXPECT_FALSE(db.is_open());  // NOLINT(bugprone-use-after-move): the moved-from connection is closed
}

TEST(CoreSqlite, TransactionRollsBackUnlessCommitted) {
    TempDir dir;
    const std::string path = (dir.path() / "t.sqlite").string();
    auto db = Connection::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(v)"));
    ASSERT_TRUE(db->set_user_version(3));
    // The first pass inserts 0 and leaves the scope without a commit, so the destructor of tx
    // rolls it back. The second inserts 1 and commits. Had the rollback failed, the text read at
    // the end would hold both values instead of "1".
    for (bool commit : {false, true}) {
        auto tx = Transaction::begin(*db);
        ASSERT_TRUE(tx);
        EXPECT_TRUE(db->in_transaction());
        ASSERT_TRUE(db->prepare("INSERT INTO t VALUES (?1)")->bind(1, commit ? 1 : 0).exec());
        if (commit) {
            ASSERT_TRUE(tx->commit());
        }
    }
    EXPECT_FALSE(db->in_transaction());

    // A second connection reads what was really committed to the file, not what the first one may
    // still hold. The user version was set outside both transactions, so the rollback leaves it at
    // 3.
    auto again = Connection::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->user_version(), 3);
    auto rows = again->prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(rows && rows->step());
    EXPECT_EQ(rows->column_text(0), "1");
}

}  // namespace
}  // namespace kivo::sql

namespace kivo::sql {
namespace {

// The gathered-log file layer against plain SQLite: a second connection on the ordinary layer
// sees every commit as soon as it returns, through spills of large transactions, pages rewritten
// within one, and log restarts after checkpoints.
TEST(CoreSqliteGatheredLog, CommitsAreWholeForOtherConnections) {
    TempDir dir;
    const std::string path = (dir.path() / "g.sqlite").string();
    auto writer = Connection::open(path, {.gather_log_writes = true});
    ASSERT_TRUE(writer) << writer.error().display();
    // A tiny cache makes large transactions spill frames before they commit.
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = 8"})
        ASSERT_TRUE(writer->exec(pragma)) << pragma;
    ASSERT_TRUE(writer->exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)"));
    auto reader = Connection::open(path);
    ASSERT_TRUE(reader);

    // The fixed seed gives the same keys and sizes on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(7);
    std::map<std::int64_t, std::size_t> expected;  // key -> blob length
    for (int round = 0; round < 60; ++round) {
        auto tx = Transaction::begin(*writer);
        ASSERT_TRUE(tx);
        // Rounds 9, 19 and so on up to 59 write 3000 rows. With blobs averaging about 1500 bytes
        // that is some 4.5 MB, far more than eight cached pages, so frames must go out before the
        // commit. The other rounds write 1 to 40 rows.
        const int rows = round % 10 == 9 ? 3000 : static_cast<int>(rng() % 40) + 1;
        for (int i = 0; i < rows; ++i) {
            const auto key = static_cast<std::int64_t>(rng() % 5000);
            // The size may be 0, so an empty blob has to be bound as a blob and not as NULL, which
            // the column forbids. The keys repeat within and across rounds, which rewrites pages
            // and replaces rows, and the map follows by overwriting its entry.
            Bytes blob(rng() % 3000, static_cast<std::uint8_t>(round));
            auto st = writer->cached("INSERT OR REPLACE INTO t(k, v) VALUES (?1, ?2)");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, key).bind(2, blob).exec());
            expected[key] = blob.size();
        }
        auto committed = tx->commit();
        ASSERT_TRUE(committed) << committed.error().display() << " round " << round;
        // Runs in rounds 6, 13, 20 and so on. Once a checkpoint has copied the whole log and no
        // reader needs it, the next write starts again at the beginning of the log, over old
        // frames. The gathering layer must cope with that jump back.
        if (round % 7 == 6) ASSERT_TRUE(reader->exec("PRAGMA wal_checkpoint(PASSIVE)"));
        // total() returns a floating-point number, hence column_double. The sum stays below 5000 ×
        // 3000 = 15 million, which a double holds exactly, so comparing for equality is sound.
        auto seen = reader->prepare("SELECT count(*), total(length(v)) FROM t");
        ASSERT_TRUE(seen && seen->step());
        std::size_t bytes = 0;
        for (const auto& [k, n] : expected) bytes += n;
        ASSERT_EQ(seen->column_int(0), static_cast<std::int64_t>(expected.size())) << "round " << round;
        ASSERT_EQ(static_cast<std::size_t>(seen->column_double(1)), bytes) << "round " << round;
    }
    // Both connections are closed so that the last one folds the log into the database file. The
    // integrity check then looks at the result of that as well.
    writer->close();
    reader->close();

    auto again = Connection::open(path);
    ASSERT_TRUE(again);
    auto check = again->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->step());
    EXPECT_EQ(check->column_text(0), "ok");
}

#ifndef _WIN32
// Meant for the child of a death test: a failed setup ends the process with code 2, because the
// parent sees only how the child ended.
Connection gathered_writer(const std::string& path) {
    auto db = Connection::open(path, {.gather_log_writes = true});
    if (!db) std::_Exit(2);
    for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = 8",
                            "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v BLOB NOT NULL)"})
        if (!db->exec(sql)) std::_Exit(2);
    return std::move(*db);
}

// Inserts the keys from first to first + count - 1 in one transaction and returns true only if the
// commit succeeded. An early return drops tx and so rolls back. The insert does not replace, so a
// key that is already there makes the call fail.
bool insert_rows(Connection& db, int first, int count, std::size_t size) {
    auto tx = Transaction::begin(db);
    if (!tx) return false;
    for (int k = first; k < first + count; ++k)
        if (!db.cached("INSERT INTO t(k, v) VALUES (?1, ?2)")->bind(1, k).bind(2, Bytes(size, 1)).exec()) return false;
    return static_cast<bool>(tx->commit());
}

// Returns the row count, or a negative number for the step that failed: -1 for opening, -2 for the
// integrity check, -3 for counting. A damaged file therefore cannot be mistaken for an empty
// table.
std::int64_t row_count_after_integrity_check(const std::string& path) {
    auto db = Connection::open(path);
    if (!db) return -1;
    auto check = db->prepare("PRAGMA integrity_check");
    if (!check || !check->step().value_or(false) || check->column_text(0) != "ok") return -2;
    auto count = db->prepare("SELECT count(*) FROM t");
    if (!count || !count->step().value_or(false)) return -3;
    return count->column_int(0);
}

// A commit that returned is in the file when the process dies at once after it, even in the
// middle of a large transaction whose frames are still being gathered.
TEST(CoreSqliteGatheredLogDeathTest, CommittedTransactionsSurviveAKilledProcess) {
    TempDir dir;
    const std::string path = (dir.path() / "k.sqlite").string();
    auto child = [&] {
        Connection db = gathered_writer(path);
        // Commits 40 transactions of 10 rows with the keys 0 to 399, the 400 rows the parent
        // expects to find.
        for (int i = 0; i < 40; ++i)
            if (!insert_rows(db, i * 10, 10, 700)) std::_Exit(3);
        // Never committed. Its 400 rows of 900 bytes come to about 360 KB, which overflows the
        // small cache, so some of its frames may have left the cache by the time of the kill. Keys
        // from 100000 up cannot collide with the committed ones.
        auto tx = Transaction::begin(db);
        for (int k = 100000; k < 100400; ++k)
            (void)db.cached("INSERT INTO t(k, v) VALUES (?1, ?2)")->bind(1, k).bind(2, Bytes(900, 2)).exec();
        // SIGKILL cannot be caught, so no destructor, rollback or flush runs. Whatever is not yet
        // with the system at this point is lost.
        std::raise(SIGKILL);
    };
    EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGKILL), "");
    // Opening the file recovers the log up to its last commit. More than 400 rows would mean that
    // the open transaction leaked in, fewer that a finished commit was lost.
    EXPECT_EQ(row_count_after_integrity_check(path), 400);
}

// A commit whose frames cannot be written fails; what was committed before stays whole.
TEST(CoreSqliteGatheredLogDeathTest, AFailedLogWriteFailsTheCommit) {
    TempDir dir;
    const std::string path = (dir.path() / "f.sqlite").string();
    auto child = [&] {
        Connection db = gathered_writer(path);
        if (!insert_rows(db, 0, 20, 500)) std::_Exit(3);
        // Files may not grow past their size now: the next log write fails (EFBIG).
        std::signal(SIGXFSZ, SIG_IGN);
        struct stat log {};
        if (::stat((path + "-wal").c_str(), &log) != 0) std::_Exit(4);
        // The limit is the current size of the log, so appending even one frame fails. It need not
        // be raised again, since the child exits right after the attempt.
        rlimit limit{static_cast<rlim_t>(log.st_size), static_cast<rlim_t>(log.st_size)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(5);
        // The result is turned round: the 300 rows must fail to commit, so false gives exit code 0
        // and a commit that claims success gives 1.
        std::_Exit(insert_rows(db, 1000, 300, 2000) ? 1 : 0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(row_count_after_integrity_check(path), 20);
}
#endif

// What the layers below say at a full disk is recognised wherever it sits in the chain; other
// failures are not taken for it.
TEST(DiskFull, SqliteAndSystemFailuresOfAFullDiskAreToldFromOthers) {
    auto db = memory();
    // Three pages of 512 bytes hold 1536 bytes in all, so the 4096-byte blob cannot fit. SQLite
    // then reports the database as full without the test having to fill a disk.
    ASSERT_TRUE(db.exec("PRAGMA page_size=512; CREATE TABLE t(x BLOB); PRAGMA max_page_count=3"));
    auto insert = db.prepare("INSERT INTO t VALUES (?)");
    ASSERT_TRUE(insert);
    const Bytes big(4096, 7);
    auto full = insert->bind(1, big).exec();
    ASSERT_FALSE(full);
    struct Case {
        Error error;
        bool disk_full;
    };
    // The SQLite error is wrapped in two contexts and must still be recognised beneath them. The
    // system texts are found after a prefix or alone, and an exceeded quota counts as a full disk.
    // The EACCES case also begins with "cannot write", so that wording alone must not decide.
    const Case cases[] = {
        {full.error().context("sync: save").context("store"), true},
        {Error("cannot write /x/.a.tmp: " + std::generic_category().message(ENOSPC)), true},
        {Error(std::generic_category().message(EDQUOT)), true},
        {Error("sync: connection closed").context("sync"), false},
        {Error("cannot write /x: " + std::generic_category().message(EACCES)), false},
        {Error(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_disk_full(c.error), c.disk_full) << c.error.display();
}

}  // namespace
}  // namespace kivo::sql
