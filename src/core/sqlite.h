#pragma once
// The one thin RAII layer over SQLite: a connection with a statement cache, statements with bound
// parameters only, and a transaction that rolls back unless committed. A connection belongs to
// the thread that uses it.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace kivo::sql {

// Builds the error of a failed call from its text ("sqlite step: <SQLite's message>"), so a layer
// can give its failures a kind of its own. Null: a plain Error.
using MakeError = Error (*)(std::string text);

class Statement {
public:
    Statement() = default;
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding does not fail on its own: the first failed bind is what the next step() reports.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::span<const std::uint8_t> blob);  // empty stays a blob, not NULL
    // The same without a copy: the bytes must stay unchanged until the statement is reset.
    Statement& bind_unowned(int index, std::span<const std::uint8_t> blob);
    Statement& bind_null(int index);

    // true: a row is ready; false: done.
    Result<bool> step();
    // Steps to the end and resets, also on failure.
    Result<void> exec();
    // Ready for new bindings and another run.
    void reset();

    int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
    bool column_is_null(int i) const { return column_type(i) == SQLITE_NULL; }
    std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
    double column_double(int i) const { return sqlite3_column_double(stmt_, i); }
    // Views valid until the next step or reset.
    std::string_view column_text(int i) const;
    std::span<const std::uint8_t> column_blob(int i) const;
    std::vector<std::uint8_t> column_bytes(int i) const;  // a copy

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, bool owned, MakeError make_error)
        : stmt_(stmt), owned_(owned), make_error_(make_error) {}
    void release();
    void check_bind(int rc);
    Error error(std::string_view what) const;

    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = false;  // false: the connection's cache keeps it
    MakeError make_error_ = nullptr;
    std::optional<Error> bind_error_;
};

struct OpenOptions {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    int busy_timeout_ms = 0;  // 0: a locked database fails at once
    MakeError make_error = nullptr;
    // Writes each write-ahead-log commit as one write instead of two per page (see
    // sqlite_wal_vfs.cpp). For busy writers; other connections to the file need not use it.
    bool gather_log_writes = false;
};

// The name of the file layer that does it (registered on first use), or null if it could not be.
const char* gathering_vfs_name();

class Connection {
public:
    static Result<Connection> open(const std::string& path, const OpenOptions& options = {});
    Connection() = default;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<void> exec(std::string_view sql);
    // From the connection's cache: compiled once, reset when the handle goes away. The cache is
    // keyed by the text's address, so `sql` must be a string literal (static storage).
    Result<Statement> cached(const char* sql);
    // A statement of its own, finalised when the handle goes away.
    Result<Statement> prepare(std::string_view sql);

    Result<int> user_version();
    Result<void> set_user_version(int version);
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    sqlite3* handle() const { return db_; }
    bool is_open() const { return db_ != nullptr; }
    void close();

private:
    Error error(std::string text) const;

    sqlite3* db_ = nullptr;
    MakeError make_error_ = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE now; ROLLBACK when destroyed uncommitted.
class Transaction {
public:
    static Result<Transaction> begin(Connection& db);
    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    explicit Transaction(Connection* db) : db_(db) {}
    Connection* db_;
};

}  // namespace kivo::sql
