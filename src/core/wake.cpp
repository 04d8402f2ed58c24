#include "core/wake.h"

#include <QMetaObject>
#include <QObject>

namespace kivo::detail {

bool Mailbox::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!receiver_) return false;
    return QMetaObject::invokeMethod(receiver_, std::move(fn), Qt::QueuedConnection);
}

void Mailbox::close() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
}

namespace {
// Owns the thread's receiver; closes the mailbox before the receiver goes at thread exit.
struct ThreadInbox {
    ThreadInbox() : receiver(new QObject), mailbox(std::make_shared<Mailbox>(receiver)) {}
    ~ThreadInbox() {
        mailbox->close();
        delete receiver;
    }
    QObject* receiver;
    std::shared_ptr<Mailbox> mailbox;
};
}  // namespace

std::shared_ptr<Mailbox> current_mailbox() {
    thread_local ThreadInbox inbox;
    return inbox.mailbox;
}

}  // namespace kivo::detail
