/*
 * Maps the wrapper types onto SQLite calls and turns failed opens, prepares and steps into store
 * errors. A statement is bound and then either stepped, with its columns read in between, or run
 * to the end by exec, which leaves it reset for the next use. A moved-from object holds null and
 * frees nothing.
 */
#include "matrix/store/sqlite.h"

#include <sqlite3.h>

#include "matrix/store/store_error.h"

namespace mx::store {

namespace {
// Call it before anything else uses the connection, since the message is that of the latest call.
// A null handle means SQLite could not allocate one.
kivo::Error sqlite_error(sqlite3* db, std::string_view what) {
    std::string text(what);
    text += ": ";
    text += db ? sqlite3_errmsg(db) : "out of memory";
    return store_error(std::move(text));
}
}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t v) {
    sqlite3_bind_int64(stmt_, index, v);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary may be bound.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
    // A zero-length blob must still be a blob, not NULL.
    static const std::uint8_t empty = 0;
    sqlite3_bind_blob(stmt_, index, size ? data : &empty, static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

kivo::Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(db_, "sqlite step"));
}

kivo::Result<void> Statement::exec() {
    for (;;) {
        auto r = step();
        if (!r) {
            // The error in r already holds its message, so the reset cannot change it.
            reset();
            return std::unexpected(r.error());
        }
        if (!*r) break;
    }
    reset();
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps bindings; cleared, a parameter not bound again is NULL instead of the
    // last run's value.
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

Bytes Statement::column_blob(int col) const {
    // SQLite's pointer lasts only until the next step, so the bytes are copied. NULL and an empty
    // blob both give empty Bytes; column_is_null tells them apart.
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? Bytes(p, p + n) : Bytes{};
}

std::string Statement::column_text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string{};
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

Database::~Database() { close(); }

void Database::close() {
    if (db_) {
        // The v2 close waits for remaining statements to be finalized, so a Statement may outlive
        // its Database.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

kivo::Result<Database> Database::open(const std::string& path) {
    Database d;
    int rc = sqlite3_open_v2(path.c_str(), &d.db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open can still leave a handle: it supplies the message, then d's destructor closes
    // it.
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(d.db_, "open database"));
    sqlite3_busy_timeout(d.db_, 5000);
    return d;
}

kivo::Result<void> Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view may lack.
    std::string s(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        std::string text = "sqlite: ";
        text += msg ? msg : "error";
        sqlite3_free(msg);
        return store_fail(std::move(text));
    }
    return {};
}

kivo::Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement in the text; several at once go through exec.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, "prepare statement"));
    return Statement(db_, stmt);
}

kivo::Result<int> Database::user_version() {
    auto st = prepare("PRAGMA user_version");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return static_cast<int>(st->column_int(0));
}

kivo::Result<void> Database::set_user_version(int v) {
    return exec("PRAGMA user_version = " + std::to_string(v));
}

kivo::Result<Transaction> Transaction::begin(Database& db) {
    // IMMEDIATE takes the write lock now, so a busy database fails here and not between writes.
    // Transactions do not nest: a second BEGIN fails.
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    return Transaction(&db);
}

Transaction::~Transaction() {
    if (db_) (void)db_->exec("ROLLBACK");
}

kivo::Result<void> Transaction::commit() {
    auto r = db_->exec("COMMIT");
    // After a failed commit db_ stays set, so the destructor still rolls back.
    if (r) db_ = nullptr;
    return r;
}

}  // namespace mx::store
