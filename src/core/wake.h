#pragma once
// The plumbing under Channel, Watch and Runtime: a suspended coroutine is resumed on the thread
// that suspended it, by posting the resumption to that thread's Qt event loop. Any thread that
// awaits these primitives must run a Qt event loop.
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

namespace kivo::detail {

// A thread's event-loop inbox. It stays valid after the thread ends; posting to it then does
// nothing.
class Mailbox {
public:
    explicit Mailbox(QObject* receiver) : receiver_(receiver) {}
    // Runs fn on the mailbox's thread, later (never inline). False when the thread is gone.
    bool post(std::function<void()> fn);
    // Detaches the receiver; later posts are dropped.
    void close();

private:
    std::mutex mutex_;
    QObject* receiver_;
};

// The calling thread's mailbox (made on first use; closed when the thread ends).
std::shared_ptr<Mailbox> current_mailbox();

// One suspended coroutine waiting for a wake-up from any thread. `cancelled` and the resumption
// are only touched on the waiting thread, so a waiter whose awaiter died in between is skipped.
struct Waiter : std::enable_shared_from_this<Waiter> {
    std::coroutine_handle<> handle;
    std::shared_ptr<Mailbox> mailbox;
    bool finished = false;  // waiting thread only

    static std::shared_ptr<Waiter> make(std::coroutine_handle<> h) {
        auto w = std::make_shared<Waiter>();
        w->handle = h;
        w->mailbox = current_mailbox();
        return w;
    }
    // Any thread.
    void wake() {
        mailbox->post([self = shared_from_this()] {
            if (self->finished) return;
            self->finished = true;
            self->handle.resume();
        });
    }
    // Waiting thread: the awaiter is going away without having been resumed.
    void cancel() { finished = true; }
};

}  // namespace kivo::detail
