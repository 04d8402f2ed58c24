#pragma once
// Everything in mx::client lives on one thread and is lock-free inside. Debug builds catch a call
// from another thread at its entry point; release builds compile the check away.
#include <QThread>

namespace mx {

// Remembers the thread that built its owner.
class ClientThread {
public:
    ClientThread() : thread_(QThread::currentThread()) {}
    bool is_current() const { return QThread::currentThread() == thread_; }

private:
    QThread* thread_;
};

[[noreturn]] void client_thread_violation(const char* function);

}  // namespace mx

// Used inside member functions of classes holding a `ClientThread client_thread_`.
#ifdef NDEBUG
#define MX_ASSERT_CLIENT_THREAD() ((void)0)
#else
#define MX_ASSERT_CLIENT_THREAD() \
    (client_thread_.is_current() ? (void)0 : ::mx::client_thread_violation(__func__))
#endif
