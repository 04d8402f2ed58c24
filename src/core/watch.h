#pragma once
// Watch<T>: one current value, read from any thread, followed by subscribers.
//
//   kivo::Watch<State> state{State::Idle};          // owner
//   auto sub = state.subscribe();                   // any thread, any number
//   while (auto s = co_await sub.next()) show(*s);  // first: current value at once; then newer
//                                                   // values; nullopt when the Watch is destroyed
//
// A subscriber that is slower than the producer skips intermediate values but never sees them
// out of order. The awaiting coroutine resumes on its own thread (which runs a Qt event loop).
#include <coroutine>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/wake.h"

namespace kivo {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 1;
    bool closed = false;
    std::vector<std::shared_ptr<Waiter>> waiters;

    void wake_all_locked() {
        for (auto& w : waiters) w->wake();
        waiters.clear();
    }
};
}  // namespace detail

template <class T>
class WatchSubscription {
public:
    WatchSubscription() = default;  // ended: next() yields nullopt at once

    class NextAwaiter {
    public:
        static constexpr bool kivo_drop_safe = true;

        explicit NextAwaiter(WatchSubscription* sub) : sub_(sub) {}
        NextAwaiter(NextAwaiter&& o) noexcept : sub_(o.sub_), waiter_(std::move(o.waiter_)) {}
        NextAwaiter(const NextAwaiter&) = delete;
        ~NextAwaiter() {
            if (!waiter_) return;
            waiter_->cancel();
            auto& s = *sub_->state_;
            std::lock_guard lock(s.mutex);
            std::erase(s.waiters, waiter_);
        }

        bool await_ready() const {
            if (!sub_->state_) return true;
            std::lock_guard lock(sub_->state_->mutex);
            return ready_locked();
        }
        bool await_suspend(std::coroutine_handle<> h) {
            auto& s = *sub_->state_;
            std::lock_guard lock(s.mutex);
            if (ready_locked()) return false;
            waiter_ = detail::Waiter::make(h);
            s.waiters.push_back(waiter_);
            return true;
        }
        std::optional<T> await_resume() {
            if (waiter_) {
                waiter_->cancel();
                waiter_.reset();
            }
            return sub_->take();
        }

    private:
        bool ready_locked() const { return sub_->state_->version > sub_->seen_ || sub_->state_->closed; }
        WatchSubscription* sub_;
        std::shared_ptr<detail::Waiter> waiter_;
    };

    // `co_await next()`: see the header comment.
    NextAwaiter next() { return NextAwaiter(this); }

    // A value newer than the last one seen, without waiting.
    std::optional<T> try_next() {
        if (!state_) return std::nullopt;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->version <= seen_) return std::nullopt;
        }
        return take();
    }

private:
    template <class U>
    friend class Watch;
    explicit WatchSubscription(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

    std::optional<T> take() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        if (state_->version > seen_) {
            seen_ = state_->version;
            return state_->value;
        }
        return std::nullopt;
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
class Watch {
public:
    explicit Watch(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    Watch(Watch&&) noexcept = default;  // the moved-from Watch must not be used again
    Watch& operator=(Watch&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Watch() { close(); }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // Stores the value and notifies every subscriber, even when it is equal to the old one.
    void set(T v) {
        std::lock_guard lock(state_->mutex);
        state_->value = std::move(v);
        ++state_->version;
        state_->wake_all_locked();
    }
    // Stores and notifies only when the value differs. True when it did.
    bool set_if_changed(T v) {
        std::lock_guard lock(state_->mutex);
        if (state_->value == v) return false;
        state_->value = std::move(v);
        ++state_->version;
        state_->wake_all_locked();
        return true;
    }
    WatchSubscription<T> subscribe() const { return WatchSubscription<T>(state_); }

private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->wake_all_locked();
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace kivo
