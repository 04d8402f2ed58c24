/*
 * One thread runs posted jobs in order, one at a time; the mutex guards the queue and the stop
 * flag.
 */
#include "matrix/store/store_executor.h"

#include <pthread.h>

namespace mx::store {

StoreExecutor::StoreExecutor() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "mx-store");
        loop();
    });
}

StoreExecutor::~StoreExecutor() { shutdown(); }

bool StoreExecutor::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock that guards the push, so no job joins the queue after stopping.
        if (stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
}

void StoreExecutor::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // Empty here means stopping: jobs queued before shutdown still run.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs unlocked, so a job can post another.
        job();
    }
}

void StoreExecutor::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // A job calling this must not join its own thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace mx::store
