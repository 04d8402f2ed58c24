#pragma once
// Everything in mx::client lives on one thread and is lock-free inside. A call from another thread
// is caught at its entry point in every build with MX_CLIENT_THREAD_CHECKS (the CMake option
// KIVO_CLIENT_THREAD_CHECKS, on by default) and in debug builds.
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
#if defined(MX_CLIENT_THREAD_CHECKS) || !defined(NDEBUG)
#define MX_CLIENT_THREAD_CHECKS_ACTIVE 1
#define MX_ASSERT_CLIENT_THREAD() (client_thread_.is_current() ? (void)0 : ::mx::client_thread_violation(__func__))
#else
#define MX_CLIENT_THREAD_CHECKS_ACTIVE 0
#define MX_ASSERT_CLIENT_THREAD() ((void)0)
#endif
