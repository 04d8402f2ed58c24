#pragma once
// The store thread ("mx-store"): owns every SQLite connection. The client thread hands it work
// and awaits the result without blocking on disk.
#include <QFuture>
#include <QPromise>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"  // g++ 12 workaround for tasks of Result<T>
#include "matrix/store/store_error.h"

namespace mx::store {

class StoreExecutor {
public:
    StoreExecutor();
    ~StoreExecutor();
    StoreExecutor(const StoreExecutor&) = delete;
    StoreExecutor& operator=(const StoreExecutor&) = delete;

    // Runs fn (returning kivo::Result<T>) on the store thread and resumes the caller on its own
    // thread with the result. After shutdown() it fails without running fn.
    template <class F>
    auto run(F fn) -> QCoro::Task<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        bool posted = post([promise, fn = std::move(fn)]() mutable {
            promise->addResult(guarded(fn));
            promise->finish();
        });
        if (!posted) co_return R(std::unexpected(store_error("store closed")));
        // Awaited as a future without a value: QCoro's await of a QFuture<R> hands back result(),
        // a copy, and a session's loaded state is large. The value is then moved out.
        QFuture<void> finished(future);
        co_await finished;
        co_return future.takeResult();
    }

    // Blocking form for code that already runs off the client thread (tests, tools).
    template <class F>
    auto run_blocking(F fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<std::promise<R>>();
        auto fut = promise->get_future();
        if (!post([promise, fn = std::move(fn)]() mutable { promise->set_value(guarded(fn)); }))
            return R(std::unexpected(store_error("store closed")));
        return fut.get();
    }

    // Finishes the queued work, then stops the thread. Idempotent.
    void shutdown();

private:
    // Nothing thrown by a job may end the store thread: it becomes the job's store error.
    template <class F>
    static auto guarded(F& fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        try {
            return fn();
        } catch (const std::exception& e) {
            return R(std::unexpected(store_error(std::string("store job failed: ") + e.what())));
        }
    }

    bool post(std::function<void()> job);
    void loop();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace mx::store
