#pragma once
// The run time: two worker threads ("kivo-sdk"), each running a Qt event loop, and a blocking pool
// (threads also named "kivo-sdk") for SQLite, file and image work.
//
// main() builds one RuntimeOwner and keeps it until the UI loop has ended; everything else holds
// cheap copies of its Runtime handle:
//
//   kivo::RuntimeOwner owner;                 // starts the threads
//   kivo::Runtime rt = owner.handle();
//   auto read = [path] { return kivo::read_file(path); };
//   auto reading = rt.spawn_blocking(std::move(read));   // named first: g++ 12 destroys a lambda
//   auto bytes = co_await std::move(reading);            // written inside a co_await twice
//
// spawn() runs a coroutine on the client thread (the first worker), spawn_background() on the
// second, spawn_blocking() a plain function on the pool. Each gives back a QCoro::Task that
// resumes the awaiting coroutine on the awaiter's own thread (which must run a Qt event loop), so
// nothing ever blocks the UI thread. An exception thrown by the work is rethrown to the awaiter.
// When the owner is destroyed (or shutdown() is called) the workers stop, work still running on
// them is abandoned and its awaiters get kivo::Cancelled; queued and running blocking jobs are
// finished and waited for. Work spawned after that fails with kivo::Cancelled at once.
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include <QCoroTask>

#include "core/wake.h"

class QObject;
class QThread;

namespace kivo {

// Rethrown to whoever awaits work that the run time dropped at shutdown.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled: the run time has shut down") {}
};

namespace detail {

struct Cancellable {
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

// The result slot of one spawned job, filled on one thread and awaited on another.
template <class T>
struct OneShot final : Cancellable {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::mutex mutex;
    std::optional<Value> value;
    std::exception_ptr error;
    std::shared_ptr<Waiter> waiter;

    bool done_locked() const { return value.has_value() || error != nullptr; }
    void finish(std::optional<Value> v, std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (done_locked()) return;
        value = std::move(v);
        error = std::move(e);
        if (auto w = std::move(waiter)) w->wake();
    }
    void set(Value v) { finish(std::move(v), nullptr); }
    void fail(std::exception_ptr e) { finish(std::nullopt, std::move(e)); }
    void cancel() override { fail(std::make_exception_ptr(Cancelled{})); }
};

template <class T>
class OneShotAwaiter {
public:
    explicit OneShotAwaiter(std::shared_ptr<OneShot<T>> s) : shot_(std::move(s)) {}
    OneShotAwaiter(OneShotAwaiter&& o) noexcept : shot_(std::move(o.shot_)), waiter_(std::move(o.waiter_)) {}
    OneShotAwaiter(const OneShotAwaiter&) = delete;
    ~OneShotAwaiter() {
        if (!waiter_) return;
        waiter_->cancel();
        std::lock_guard lock(shot_->mutex);
        if (shot_->waiter == waiter_) shot_->waiter.reset();
    }
    bool await_ready() const {
        std::lock_guard lock(shot_->mutex);
        return shot_->done_locked();
    }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(shot_->mutex);
        if (shot_->done_locked()) return false;
        waiter_ = Waiter::make(h);
        shot_->waiter = waiter_;
        return true;
    }
    T await_resume() {
        if (waiter_) {
            waiter_->cancel();
            waiter_.reset();
        }
        std::lock_guard lock(shot_->mutex);
        if (shot_->error) std::rethrow_exception(shot_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*shot_->value);
    }

private:
    std::shared_ptr<OneShot<T>> shot_;
    std::shared_ptr<Waiter> waiter_;
};

template <class T>
QCoro::Task<T> await_shot(std::shared_ptr<OneShot<T>> shot) {
    if constexpr (std::is_void_v<T>) {
        co_await OneShotAwaiter<T>(std::move(shot));
    } else {
        co_return co_await OneShotAwaiter<T>(std::move(shot));
    }
}

// Runs the spawned coroutine on its worker and fills the slot. The returned task is dropped at
// once; QCoro lets a dropped task run to its end.
template <class T, class F>
QCoro::Task<void> drive(F fn, std::shared_ptr<OneShot<T>> shot) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await fn();
            shot->set(std::monostate{});
        } else {
            shot->set(co_await fn());
        }
    } catch (...) {
        shot->fail(std::current_exception());
    }
}

class RuntimeImpl;
using Job = std::move_only_function<void()>;
// False when the run time has stopped (the job is dropped).
bool post_to_worker(RuntimeImpl& rt, int worker, Job job);
bool post_blocking(RuntimeImpl& rt, Job job);
// Remembers a result slot so shutdown can cancel it.
void track(RuntimeImpl& rt, const std::shared_ptr<Cancellable>& slot);

template <class T>
using TaskValue = typename std::remove_cvref_t<T>::value_type;

}  // namespace detail

struct RuntimeOptions {
    // The blocking pool grows on demand up to this many threads; idle ones end after keep_alive.
    std::size_t max_blocking_threads = 512;
    std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
public:
    Runtime() = default;  // a handle to nothing: every spawn fails with Cancelled

    // Runs fn() (which returns QCoro::Task<T>) on the client thread.
    template <class F>
    auto spawn(F fn) const -> QCoro::Task<detail::TaskValue<std::invoke_result_t<F&>>> {
        return spawn_on(0, std::move(fn));
    }
    // Runs fn() (which returns QCoro::Task<T>) on the second worker: for work that never touches
    // the Matrix client.
    template <class F>
    auto spawn_background(F fn) const -> QCoro::Task<detail::TaskValue<std::invoke_result_t<F&>>> {
        return spawn_on(1, std::move(fn));
    }
    // Runs the plain function fn() on the blocking pool.
    template <class F>
    auto spawn_blocking(F fn) const -> QCoro::Task<std::invoke_result_t<F&>> {
        using T = std::invoke_result_t<F&>;
        auto shot = std::make_shared<detail::OneShot<T>>();
        bool posted = impl_ && detail::post_blocking(*impl_, [shot, fn = std::move(fn)]() mutable {
                          try {
                              if constexpr (std::is_void_v<T>) {
                                  fn();
                                  shot->set(std::monostate{});
                              } else {
                                  shot->set(fn());
                              }
                          } catch (...) {
                              shot->fail(std::current_exception());
                          }
                      });
        if (!posted) shot->cancel();
        return detail::await_shot<T>(std::move(shot));
    }

    // Fire and forget on the client thread. False when the run time has stopped.
    bool post(std::move_only_function<void()> fn) const;

    // spawn() and spawn_blocking() for work nobody waits for: no awaiter is left on the calling
    // thread (a dropped task's awaiter would live until that thread ran its events again, and leak
    // if it never did). The result and any exception are dropped.
    template <class F>
    void spawn_detached(F fn) const {
        using T = detail::TaskValue<std::invoke_result_t<F&>>;
        if (!impl_) return;
        auto shot = std::make_shared<detail::OneShot<T>>();
        detail::post_to_worker(*impl_, 0,
                               [shot, fn = std::move(fn)]() mutable { detail::drive<T>(std::move(fn), shot); });
    }
    template <class F>
    void spawn_blocking_detached(F fn) const {
        if (!impl_) return;
        detail::post_blocking(*impl_, [fn = std::move(fn)]() mutable {
            try {
                fn();
            } catch (...) {  // nobody to hand it to
            }
        });
    }

    // The client thread, and a QObject living there (a parent/context for timers, network access).
    QThread* client_thread() const;
    QObject* client_context() const;
    bool on_client_thread() const;
    // False for an empty handle and after shutdown.
    bool is_running() const;

private:
    friend class RuntimeOwner;
    explicit Runtime(std::shared_ptr<detail::RuntimeImpl> impl) : impl_(std::move(impl)) {}

    template <class F>
    auto spawn_on(int worker, F fn) const -> QCoro::Task<detail::TaskValue<std::invoke_result_t<F&>>> {
        using T = detail::TaskValue<std::invoke_result_t<F&>>;
        auto shot = std::make_shared<detail::OneShot<T>>();
        bool posted = false;
        if (impl_) {
            detail::track(*impl_, shot);
            posted = detail::post_to_worker(
                *impl_, worker, [shot, fn = std::move(fn)]() mutable { detail::drive<T>(std::move(fn), shot); });
        }
        if (!posted) shot->cancel();
        return detail::await_shot<T>(std::move(shot));
    }

    std::shared_ptr<detail::RuntimeImpl> impl_;
};

// Owns the threads. Built once by main(); destroying it shuts the run time down (see above).
// Must not be destroyed on one of its own threads.
class RuntimeOwner {
public:
    explicit RuntimeOwner(RuntimeOptions options = {});
    ~RuntimeOwner();
    RuntimeOwner(const RuntimeOwner&) = delete;
    RuntimeOwner& operator=(const RuntimeOwner&) = delete;

    Runtime handle() const { return Runtime(impl_); }
    // Idempotent; the destructor calls it.
    void shutdown();

private:
    std::shared_ptr<detail::RuntimeImpl> impl_;
};

}  // namespace kivo
