#include "matrix/store/wal_checkpointer.h"

#include <pthread.h>

namespace mx::store {

std::unique_ptr<WalCheckpointer> WalCheckpointer::attach(kivo::sql::Connection& writer, const std::string& path) {
    auto own = kivo::sql::Connection::open(
        path, {.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, .busy_timeout_ms = 5000});
    if (!own) return nullptr;
    // A connection that has not read the database yet does not know it is in WAL mode (its
    // checkpoints would do nothing): read once, and take over only a database that is.
    {
        auto mode = own->prepare("PRAGMA journal_mode");
        if (!mode) return nullptr;
        auto row = mode->step();
        if (!row || !*row || mode->column_text(0) != "wal") return nullptr;
    }
    return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(writer, std::move(*own)));
}

WalCheckpointer::WalCheckpointer(kivo::sql::Connection& writer, kivo::sql::Connection own)
    : writer_(writer), own_(std::move(own)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "mx-checkpoint");
        loop();
    });
    sqlite3_wal_hook(writer_.handle(), &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
    sqlite3_wal_autocheckpoint(writer_.handle(), kPages);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

int WalCheckpointer::completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

int WalCheckpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
    if (pages < kPages) return SQLITE_OK;
    auto* me = static_cast<WalCheckpointer*>(self);
    {
        std::lock_guard lock(me->mutex_);
        me->wanted_ = true;
    }
    me->wake_.notify_one();
    return SQLITE_OK;
}

void WalCheckpointer::loop() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || wanted_; });
            if (stopping_) return;
            wanted_ = false;
        }
        // Passive: copies what no reader still needs and never waits for the writer. What it
        // leaves is copied next time; a failure (busy) is tried again at the next full log.
        const int rc = sqlite3_wal_checkpoint_v2(own_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            std::lock_guard lock(mutex_);
            ++completed_;
        }
    }
}

}  // namespace mx::store
