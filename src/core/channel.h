#pragma once
// Channel<T>: an unbounded stream from any number of producers (Sender<T>, copyable) to one
// consumer (Channel<T>, move-only). The consumer awaits `co_await channel.next()`, which yields
// std::nullopt once every Sender is gone (or one called close()) and the queue is drained. A
// producer sees the consumer gone through send() returning false or is_closed().
//
//   auto [tx, rx] = kivo::make_channel<Batch>();
//   runtime.spawn([tx]() -> QCoro::Task<> { while (tx.send(next_batch())) ...; });
//   while (auto batch = co_await rx.next()) apply(*batch);
//
// The awaiting coroutine resumes on its own thread, which must run a Qt event loop.
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/wake.h"

namespace kivo {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool closed = false;  // no more items will come
    bool receiver_alive = true;
    std::shared_ptr<Waiter> waiter;

    bool ready_locked() const { return !items.empty() || closed; }
    // Called with the lock held: the front item, or nullopt when the queue is empty.
    std::optional<T> pop_locked() {
        if (items.empty()) return std::nullopt;
        T v = std::move(items.front());
        items.pop_front();
        return v;
    }
    // Called with the lock held; takes the waiter out so it is woken once.
    void wake_locked() {
        if (auto w = std::move(waiter)) w->wake();
    }
};
}  // namespace detail

template <class T>
class Channel;

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues a value. False (value dropped) when the consumer is gone or the channel was closed.
    bool send(T value) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->closed) return false;
        state_->items.push_back(std::move(value));
        state_->wake_locked();
        return true;
    }
    // True once the consumer is gone (or the channel was closed): producers stop then.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive || state_->closed;
    }
    // Ends the stream for everyone: the consumer gets what is queued, then nullopt.
    void close() const {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->wake_locked();
    }

private:
    friend class Channel<T>;
    template <class U>
    friend std::pair<Sender<U>, Channel<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        // Keep the state alive until the lock is released.
        auto s = std::move(state_);
        if (!s) return;
        std::lock_guard lock(s->mutex);
        if (--s->senders == 0) {
            s->closed = true;
            s->wake_locked();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Channel {
public:
    // A channel that has already ended.
    Channel() = default;
    Channel(Channel&& o) noexcept = default;
    Channel& operator=(Channel&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() { release(); }

    class NextAwaiter {
    public:
        // Marks the awaiter as safe to drop while suspended (see view_task.h).
        static constexpr bool kivo_drop_safe = true;

        explicit NextAwaiter(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
        NextAwaiter(NextAwaiter&& o) noexcept : state_(std::move(o.state_)), waiter_(std::move(o.waiter_)) {}
        NextAwaiter(const NextAwaiter&) = delete;
        ~NextAwaiter() {
            if (!waiter_) return;
            waiter_->cancel();
            std::lock_guard lock(state_->mutex);
            if (state_->waiter == waiter_) state_->waiter.reset();
        }

        bool await_ready() const {
            if (!state_) return true;
            std::lock_guard lock(state_->mutex);
            return state_->ready_locked();
        }
        bool await_suspend(std::coroutine_handle<> h) {
            std::lock_guard lock(state_->mutex);
            if (state_->ready_locked()) return false;
            waiter_ = detail::Waiter::make(h);
            state_->waiter = waiter_;
            return true;
        }
        std::optional<T> await_resume() {
            if (waiter_) {
                waiter_->cancel();
                waiter_.reset();
            }
            if (!state_) return std::nullopt;
            std::lock_guard lock(state_->mutex);
            return state_->pop_locked();
        }

    private:
        std::shared_ptr<detail::ChannelState<T>> state_;
        std::shared_ptr<detail::Waiter> waiter_;
    };

    // `co_await next()`: the next value, or nullopt once the channel has ended and is drained.
    NextAwaiter next() { return NextAwaiter(state_); }

    // The next value if one is queued, without waiting.
    std::optional<T> try_next() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return state_->pop_locked();
    }

    // True when no value will ever come any more.
    bool is_finished() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed && state_->items.empty();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Channel<U>> make_channel();
    explicit Channel(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->items.clear();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Channel<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Channel<T>(state)};
}

}  // namespace kivo
