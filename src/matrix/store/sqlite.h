/*
 * Wraps a connection, its statements and a transaction guard as move-only types that hand failures
 * back as kivo::Result. A Database prepares Statements; each is bound, then stepped and read
 * column by column, or run whole. A Transaction keeps a pointer to its Database, which must stay
 * in place until the transaction ends.
 */
#pragma once
// Thin RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters only. Used on the store thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// Declared here so that code including this header does not pull in sqlite3.h.
struct sqlite3;
struct sqlite3_stmt;

namespace mx::store {

using Bytes = std::vector<std::uint8_t>;

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t v);
    Statement& bind(int index, std::string_view text);
    Statement& bind_blob(int index, const void* data, std::size_t size);
    Statement& bind(int index, const Bytes& blob) { return bind_blob(index, blob.data(), blob.size()); }
    Statement& bind_null(int index);

    // true: a row is ready; false: done. Errors carry SQLite's message.
    kivo::Result<bool> step();
    // Resets the statement and clears its bindings on success and on error, so bind every
    // parameter again before the next run.
    kivo::Result<void> exec();  // step to completion
    void reset();

    std::int64_t column_int(int col) const;
    Bytes column_blob(int col) const;
    std::string column_text(int col) const;
    bool column_is_null(int col) const;

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    Database() = default;
    Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Database& operator=(Database&& o) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    static kivo::Result<Database> open(const std::string& path);
    kivo::Result<void> exec(std::string_view sql);
    kivo::Result<Statement> prepare(std::string_view sql);
    kivo::Result<int> user_version();
    kivo::Result<void> set_user_version(int v);
    // False for a default-made, moved-from or closed Database.
    bool is_open() const { return db_ != nullptr; }
    void close();

private:
    sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed.
class Transaction {
public:
    static kivo::Result<Transaction> begin(Database& db);
    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction(const Transaction&) = delete;
    ~Transaction();
    kivo::Result<void> commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    // Null once committed or moved from, which is what keeps the destructor from rolling back.
    Database* db_;
};

}  // namespace mx::store
