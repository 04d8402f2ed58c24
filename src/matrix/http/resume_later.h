#pragma once
// Awaiting a Qt signal without running inside its emission. Whatever the resumed coroutine does
// next may end the client, and with it the manager and its replies, while Qt is still inside the
// reply that emitted (an abort on a transfer timeout goes on touching the reply after it emitted
// finished). Resuming from the thread's event loop keeps that out of Qt's hands.
#include <QNetworkReply>
#include <QObject>
#include <coroutine>

#include "core/wake.h"

namespace mx::http::detail {

inline void resume_from_event_loop(std::coroutine_handle<> h) {
    auto mailbox = kivo::detail::current_mailbox();
    // The thread is ending: nothing of Qt's is left to race with.
    if (!mailbox->post([h] { h.resume(); })) h.resume();
}

template <class Sender, class Signal>
class AfterSignal {
public:
    AfterSignal(Sender* sender, Signal signal) : sender_(sender), signal_(signal) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        QObject::connect(
            sender_, signal_, sender_, [h] { resume_from_event_loop(h); }, Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}

private:
    Sender* sender_;
    Signal signal_;
};

// Resumes once the reply has finished (at once if it already has).
class ReplyFinished {
public:
    explicit ReplyFinished(QNetworkReply* reply) : reply_(reply) {}
    bool await_ready() const noexcept { return reply_->isFinished(); }
    void await_suspend(std::coroutine_handle<> h) {
        QObject::connect(
            reply_, &QNetworkReply::finished, reply_, [h] { resume_from_event_loop(h); }, Qt::SingleShotConnection);
    }
    void await_resume() const noexcept {}

private:
    QNetworkReply* reply_;
};

}  // namespace mx::http::detail
