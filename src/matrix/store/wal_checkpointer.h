#pragma once
// WAL checkpoints off the commit path. SQLite's own automatic checkpoint runs inside the commit
// that fills the log, so one sync in every few paid for copying the log into the database and its
// fsync. Here the writer's WAL hook only wakes a thread of ours, which checkpoints through a
// connection of its own; a passive checkpoint never blocks the writer.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/sqlite.h"

namespace mx::store {

class WalCheckpointer {
public:
    // The log is copied back once it holds this many pages (SQLite's automatic default).
    static constexpr int kPages = 1000;

    // Takes over the checkpoints of `writer` (a connection to `path` in WAL mode). Nothing when
    // a second connection cannot be had: the writer then keeps SQLite's automatic checkpoints.
    static std::unique_ptr<WalCheckpointer> attach(kivo::sql::Connection& writer, const std::string& path);

    // Gives the checkpoints back to the writer and stops the thread (after a running checkpoint).
    // Called before the writer is closed.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Checkpoints finished so far (for tests).
    int completed() const;

private:
    WalCheckpointer(kivo::sql::Connection& writer, kivo::sql::Connection own);
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    void loop();

    kivo::sql::Connection& writer_;
    kivo::sql::Connection own_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool wanted_ = false;
    bool stopping_ = false;
    int completed_ = 0;
    std::thread thread_;
};

}  // namespace mx::store
