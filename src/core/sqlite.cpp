/*
 * Runs SQL through SQLite and turns its return codes into Results whose errors carry SQLite's
 * message. A Connection compiles text into Statement handles, which take bindings, are stepped and
 * then read column by column. A handle either owns its compiled statement or borrows one that the
 * connection's cache finalises. The connection's error factory is copied into each Statement it
 * hands out, so both shape failures alike. A Transaction holds a pointer to its Connection, which
 * must therefore stay alive and in place until the transaction ends.
 */
#include "core/sqlite.h"

#include <utility>

namespace kivo::sql {
namespace {

Error make(MakeError make_error, std::string text) {
    return make_error ? make_error(std::move(text)) : Error(std::move(text));
}

std::string with_message(std::string_view what, sqlite3* db) {
    std::string text(what);
    text += ": ";
    text += db ? sqlite3_errmsg(db) : "out of memory";
    return text;
}

}  // namespace

// The source is left with a null handle, so its destructor releases nothing and the statement is
// finalised or reset once.
Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      owned_(o.owned_),
      make_error_(o.make_error_),
      bind_error_(std::move(o.bind_error_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // Lets go of the current statement before its pointer is overwritten; otherwise an owned
        // one would leak and a borrowed one would stay mid-run.
        release();
        stmt_ = std::exchange(o.stmt_, nullptr);
        owned_ = o.owned_;
        make_error_ = o.make_error_;
        bind_error_ = std::move(o.bind_error_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (!stmt_) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        // A borrowed statement goes back to the cache ready for its next user. Resetting ends an
        // unfinished read but keeps bindings, so those are cleared separately.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    stmt_ = nullptr;
}

Error Statement::error(std::string_view what) const {
    return make(make_error_, with_message(what, sqlite3_db_handle(stmt_)));
}

void Statement::check_bind(int rc) {
    // The message is built at once because later calls on the connection replace sqlite3_errmsg.
    // Binding index 5 of a two-parameter statement stays the reported error even if the next bind
    // succeeds.
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = error("sqlite bind");
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary may be passed.
    // The explicit length means no terminator is needed.
    check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::span<const std::uint8_t> blob) {
    static const std::uint8_t kEmpty = 0;
    // SQLite binds NULL when given a null pointer, so an empty span points at a real byte with
    // length 0.
    const void* data = blob.empty() ? &kEmpty : blob.data();
    check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind_unowned(int index, std::span<const std::uint8_t> blob) {
    static const std::uint8_t kEmpty = 0;
    const void* data = blob.empty() ? &kEmpty : blob.data();
    check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_STATIC));
    return *this;
}

Statement& Statement::bind_null(int index) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Result<bool> Statement::step() {
    if (bind_error_) return fail(*bind_error_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error("sqlite step"));
}

Result<void> Statement::exec() {
    for (;;) {
        auto row = step();
        if (!row) {
            // Resetting also clears a stored bind error, so the statement can be bound and run
            // again after a failure.
            reset();
            return fail(std::move(row.error()));
        }
        if (!*row) break;
    }
    reset();
    return {};
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

std::string_view Statement::column_text(int i) const {
    // The text call comes first because it may convert the value, and the byte count must describe
    // the result: integer 42 becomes "42" with length 2.
    const auto* p = sqlite3_column_text(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view{};
}

std::span<const std::uint8_t> Statement::column_blob(int i) const {
    // SQLite returns null for a zero-length blob as well as for NULL, so both give an empty span;
    // column_is_null tells them apart.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>{};
}

std::vector<std::uint8_t> Statement::column_bytes(int i) const {
    const auto blob = column_blob(i);
    return {blob.begin(), blob.end()};
}

Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
    Connection c;
    c.make_error_ = options.make_error;
    // A null file layer name selects SQLite's default, so opening still works when the gathering
    // layer could not be registered.
    const int rc = sqlite3_open_v2(path.c_str(), &c.db_, options.flags,
                                   options.gather_log_writes ? gathering_vfs_name() : nullptr);
    if (rc != SQLITE_OK) {
        std::string text = "sqlite open: ";
        // A failed open usually still yields a handle holding the message, which c's destructor
        // closes. Without a handle, only the code's general text is available.
        text += c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
        return fail(c.error(std::move(text)));
    }
    sqlite3_extended_result_codes(c.db_, 1);
    if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(c.db_, options.busy_timeout_ms);
    return c;
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), make_error_(o.make_error_), cache_(std::move(o.cache_)) {
    // A moved-from map has no guaranteed content; clearing it ensures that two connections never
    // finalise the same statements.
    o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        make_error_ = o.make_error_;
        cache_ = std::move(o.cache_);
        o.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Cached statements are finalised here, so handles borrowed from the cache must be gone before
    // the connection closes.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    // close_v2: statements still held elsewhere keep the connection until they are finalised.
    if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Error Connection::error(std::string text) const { return make(make_error_, std::move(text)); }

Result<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs terminated text, which a string_view does not promise.
    const std::string text(sql);
    char* msg = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string message = "sqlite exec: ";
        message += msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return fail(error(std::move(message)));
    }
    return {};
}

Result<Statement> Connection::cached(const char* sql) {
    // Asking again for the same literal returns the same compiled statement, so finish with one
    // handle before requesting another: they would share position and bindings.
    if (auto it = cache_.find(sql); it != cache_.end()) return Statement(it->second, false, make_error_);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return fail(error(with_message("sqlite prepare", db_)));
    cache_.emplace(sql, stmt);
    return Statement(stmt, false, make_error_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return fail(error(with_message("sqlite prepare", db_)));
    return Statement(stmt, true, make_error_);
}

Result<int> Connection::user_version() {
    auto stmt = prepare("PRAGMA user_version");
    if (!stmt) return fail(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    return *row ? static_cast<int>(stmt->column_int(0)) : 0;
}

Result<void> Connection::set_user_version(int version) {
    return exec("PRAGMA user_version = " + std::to_string(version));
}

Result<Transaction> Transaction::begin(Connection& db) {
    // IMMEDIATE takes the write lock up front, so a competing writer shows up here rather than at
    // the first write.
    if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return fail(std::move(r.error()));
    return Transaction(&db);
}

Transaction::~Transaction() {
    if (db_) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
    auto r = db_->exec("COMMIT");
    // The pointer is cleared only on success; after a failed COMMIT the destructor still rolls
    // back.
    if (r) db_ = nullptr;
    return r;
}

}  // namespace kivo::sql
