/*
 * Runs jobs on two Qt event-loop threads and on a pool of plain threads that grows as jobs arrive.
 * Worker jobs travel through a per-thread Mailbox bound to an object living on that thread, while
 * pool jobs wait in one queue guarded by the pool's mutex. The runtime keeps weak references to
 * the slots handed to track(), so that shutdown can wake awaiters whose work will not finish.
 * Shutdown order matters: mark stopped, end the workers, drain the pool, then cancel what is left.
 */
#include "core/runtime.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include <QObject>
#include <QThread>

#include "core/log.h"
#include "core/memory.h"

namespace kivo {

namespace detail {

namespace {
// Linux limits a thread name to 15 characters plus the terminator; a longer one makes
// pthread_setname_np fail and leaves the name unchanged.
constexpr const char* kThreadName = "kivo-sdk";
}

// The blocking pool: grows on demand, idle threads end after keep_alive.
class BlockingPool {
public:
    // At least one thread is allowed, since with a limit of 0 jobs would be accepted and never
    // run.
    explicit BlockingPool(const RuntimeOptions& o)
        : max_threads_(std::max<std::size_t>(1, o.max_blocking_threads)), keep_alive_(o.blocking_keep_alive) {}

    bool post(Job job) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        queue_.push_back(std::move(job));
        if (idle_ > 0) {
            cv_.notify_one();
        } else if (live_ < max_threads_) {
            ++live_;
            // The new thread blocks on mutex_ until this post returns, so its own entry is in
            // threads_ before run() can look for it.
            threads_.emplace_back([this] { run(); });
        }
        return true;
    }

    // Lets the queue drain, then joins every thread; later posts are refused.
    void stop() {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
            // A job may still post more jobs while we wait; threads exit only on an empty queue.
            done_cv_.wait(lock, [this] { return live_ == 0; });
            stopped_ = true;
            threads.swap(threads_);
        }
        // live_ == 0 says only that each thread has left its loop; joining waits for its real end.
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), kThreadName);
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                Job job = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                job();
                // Destroys the job's captures while the lock is released, because a destructor
                // that posts another job would deadlock on mutex_.
                job = nullptr;
                lock.lock();
                continue;
            }
            if (stopping_) break;
            ++idle_;
            // The result is the predicate's value even on a timeout, so a job arriving just as the
            // wait expires is still picked up.
            bool woke = cv_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle too long
        }
        --live_;
        // Finished threads are joined by stop(); detach ones that leave while running normally.
        if (!stopping_) {
            auto self = std::this_thread::get_id();
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() == self) {
                    // Erasing a std::thread that is still joinable would call std::terminate.
                    it->detach();
                    threads_.erase(it);
                    break;
                }
            }
        }
        done_cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable done_cv_;
    std::deque<Job> queue_;
    std::vector<std::thread> threads_;
    std::size_t max_threads_;
    std::chrono::milliseconds keep_alive_;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    // While stopping_ alone is set, posts are still accepted so that a draining job can queue
    // more; stopped_ refuses them.
    bool stopping_ = false;
    bool stopped_ = false;
};

class RuntimeImpl {
public:
    explicit RuntimeImpl(const RuntimeOptions& o) : pool(o) {
        for (int i = 0; i < 2; ++i) {
            auto* t = new QThread;
            t->setObjectName(kThreadName);  // Qt names the OS thread after it
            auto* ctx = new QObject;
            ctx->moveToThread(t);
            QObject::connect(t, &QThread::started, ctx, [] { pthread_setname_np(pthread_self(), kThreadName); });
            threads[i] = t;
            contexts[i] = ctx;
            mailboxes[i] = std::make_shared<Mailbox>(ctx);
            t->start();
        }
    }

    void shutdown() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
        }
        // Stop the workers: nothing queued there runs any more.
        for (int i = 0; i < 2; ++i) {
            // Both workers are told to quit before either is waited for, so they wind down side by
            // side. A context is deleted only after its thread has ended, when no event can be
            // running on it.
            mailboxes[i]->close();
            threads[i]->quit();
        }
        for (int i = 0; i < 2; ++i) {
            threads[i]->wait();
            delete contexts[i];
            contexts[i] = nullptr;
            delete threads[i];
            threads[i] = nullptr;
        }
        pool.stop();
        // Whatever was running on the workers is abandoned: tell its awaiters.
        std::vector<std::weak_ptr<Cancellable>> pending;
        {
            std::lock_guard lock(mutex);
            pending.swap(tracked);
        }
        // Runs outside the lock. A slot that already holds a result or an error ignores the
        // cancel.
        for (auto& w : pending)
            if (auto s = w.lock()) s->cancel();
    }

    void track(const std::shared_ptr<Cancellable>& slot) {
        std::lock_guard lock(mutex);
        // Prune finished pending now and then so the list stays small.
        if (tracked.size() >= 64 && tracked.size() >= 2 * last_pruned) {
            std::erase_if(tracked, [](const auto& w) { return w.expired(); });
            last_pruned = tracked.size();
        }
        tracked.push_back(slot);
    }

    bool is_running() {
        std::lock_guard lock(mutex);
        return !stopped;
    }

    std::mutex mutex;
    bool stopped = false;
    std::vector<std::weak_ptr<Cancellable>> tracked;
    std::size_t last_pruned = 32;
    QThread* threads[2]{};
    QObject* contexts[2]{};
    std::shared_ptr<Mailbox> mailboxes[2];
    BlockingPool pool;
};

bool post_to_worker(RuntimeImpl& rt, int worker, Job job) {
    // Job is move-only; holding it through a shared_ptr makes the lambda given to the mailbox
    // copyable.
    auto shared = std::make_shared<Job>(std::move(job));
    return rt.mailboxes[worker]->post([shared] { (*shared)(); });
}

bool post_blocking(RuntimeImpl& rt, Job job) { return rt.pool.post(std::move(job)); }

void track(RuntimeImpl& rt, const std::shared_ptr<Cancellable>& slot) { rt.track(slot); }

}  // namespace detail

bool Runtime::post(std::move_only_function<void()> fn) const {
    return impl_ && detail::post_to_worker(*impl_, 0, std::move(fn));
}

// Null as soon as shutdown begins. The pointer does not keep the thread alive, so it must not be
// used past shutdown.
QThread* Runtime::client_thread() const { return impl_ && impl_->is_running() ? impl_->threads[0] : nullptr; }

QObject* Runtime::client_context() const { return impl_ && impl_->is_running() ? impl_->contexts[0] : nullptr; }

bool Runtime::on_client_thread() const {
    auto* t = client_thread();
    return t && QThread::currentThread() == t;
}

bool Runtime::is_running() const { return impl_ && impl_->is_running(); }

namespace {
// The run time starts the process's busy threads, so it first bounds the heap arenas they share.
std::shared_ptr<detail::RuntimeImpl> start_runtime(RuntimeOptions options) {
    memory::bound_thread_arenas();
    return std::make_shared<detail::RuntimeImpl>(options);
}
}  // namespace

RuntimeOwner::RuntimeOwner(RuntimeOptions options) : impl_(start_runtime(options)) {}

RuntimeOwner::~RuntimeOwner() { shutdown(); }

// Runtime handles share impl_, so it can outlive the owner and go on answering that it has
// stopped.
void RuntimeOwner::shutdown() { impl_->shutdown(); }

}  // namespace kivo
