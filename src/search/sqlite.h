#pragma once
// Thin RAII layer over SQLite for the search index: prepared statements with bound parameters
// only, and a per-connection statement cache.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.h"

namespace kivo::search::sql {

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
    Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_) {}
    Statement& operator=(Statement&& o) noexcept {
        if (this != &o) {
            release();
            stmt_ = std::exchange(o.stmt_, nullptr);
            owned_ = o.owned_;
        }
        return *this;
    }
    ~Statement() { release(); }

    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, std::span<const std::uint8_t> blob);
    // true: a row is ready; false: done.
    Result<bool> step();
    // Ready for new bindings and another run.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
    std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
    std::string_view column_text(int i) const;
    std::span<const std::uint8_t> column_blob(int i) const;

private:
    void release();
    Error error(std::string_view what) const;
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = false;
};

class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(const std::string& path, int flags);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<void> exec(const std::string& sql);
    // From the connection's cache: compiled once, reset when the handle goes away. The cache is
    // keyed by the text's address, so `sql` must be a string literal (static storage).
    Result<Statement> cached(const char* sql);
    // A statement of its own, finalised when the handle goes away.
    Result<Statement> prepare(const std::string& sql);
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    Error error(std::string_view what) const;
    sqlite3* db_;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

}  // namespace kivo::search::sql
