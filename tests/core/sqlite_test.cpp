#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/temp_dir.h"

namespace kivo::sql {
namespace {

using Bytes = std::vector<std::uint8_t>;

Connection memory() {
    auto db = Connection::open(":memory:");
    EXPECT_TRUE(db) << db.error().display();
    return std::move(*db);
}

struct Tagged {
    std::string layer;
};
Error tagged_error(std::string text) { return Error::with_payload(std::move(text), Tagged{"store"}); }

Result<void> outcome(const Result<Statement>& r) {
    if (!r) return fail(r.error());
    return {};
}

TEST(CoreSqlite, ValuesRoundTripByType) {
    auto db = memory();
    ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
    struct Case {
        const char* name;
        std::function<void(Statement&)> bind;
        int type;
        std::function<void(const Statement&)> check;
    };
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
    auto count = db->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count && count->step());
    EXPECT_EQ(count->column_int(0), 0);

    auto missing = Connection::open((dir.path() / "no" / "such" / "x.sqlite").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "sqlite open: unable to open database file");
    EXPECT_EQ(missing.error().payload<Tagged>(), nullptr);
}

TEST(CoreSqlite, ResetClearsBindingsAndTheBindFailure) {
    auto db = memory();
    auto st = db.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->bind(3, 1).step());
    st->reset();
    ASSERT_EQ(st->step(), true);
    EXPECT_TRUE(st->column_is_null(0));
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
        first = sqlite3_next_stmt(db.handle(), nullptr);
        // Dropped mid-row: the next user must find it reset, without the old binding.
    }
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

    auto again = Connection::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->user_version(), 3);
    auto rows = again->prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(rows && rows->step());
    EXPECT_EQ(rows->column_text(0), "1");
}

}  // namespace
}  // namespace kivo::sql
