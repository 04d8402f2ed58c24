/*
 * Wraps SQLite's C interface so that failed opens, prepares, binds and steps come back as errors
 * carrying SQLite's own message. A connection hands out statements that are either owned by the
 * caller or borrowed from its cache, and that one flag decides how a statement is released.
 * Callers bind, step until no row is left, and read columns in between; the column views point
 * into SQLite's memory and are good only until the next step or release.
 */
#include "search/sqlite.h"

namespace kivo::search::sql {

std::string_view Statement::column_text(int i) const {
    // The text is fetched before its length because this call may convert the value to UTF-8, and
    // the byte count must describe the converted form. SQL NULL gives an empty view.
    const auto* p = sqlite3_column_text(stmt_, i);
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view{};
}

std::span<const std::uint8_t> Statement::column_blob(int i) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    const int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>{};
}

void Statement::release() {
    if (!stmt_) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        // A borrowed statement stays in the cache, so it is rewound and its bindings go back to
        // NULL, or the next user would inherit old values.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    stmt_ = nullptr;
}

Error Statement::error(std::string_view what) const {
    return Error(std::string(what) + ": " + sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

Result<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return fail(error("sqlite bind"));
    return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail(error("sqlite bind"));
    return {};
}

Result<void> Statement::bind(int index, std::span<const std::uint8_t> blob) {
    static const std::uint8_t kEmpty = 0;
    // SQLite binds NULL for a null pointer, so an empty span passes a real address with size 0 and
    // is stored as a zero-length blob.
    const void* data = blob.empty() ? &kEmpty : blob.data();
    if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        return fail(error("sqlite bind"));
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error("sqlite step"));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still leave a handle, which holds the message and must be closed; the
        // text is copied first.
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail("sqlite open: " + msg);
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
    // Cached statements are finalized first, as sqlite3_close_v2 keeps the database open while any
    // remain.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

Error Connection::error(std::string_view what) const {
    return Error(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Result<void> Connection::exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return fail("sqlite exec: " + text);
    }
    return {};
}

Result<Statement> Connection::cached(const char* sql) {
    // Two live handles for the same SQL share one cursor and one set of bindings, so finish with
    // the first before asking again.
    if (auto it = cache_.find(sql); it != cache_.end()) return Statement(it->second, false);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return fail(error("sqlite prepare"));
    cache_.emplace(sql, stmt);
    return Statement(stmt, false);
}

Result<Statement> Connection::prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return fail(error("sqlite prepare"));
    return Statement(stmt, true);
}

}  // namespace kivo::search::sql
