/*
 * Checks on which thread work runs, where its awaiter resumes, and what happens to work when the
 * runtime stops. RuntimeOwner holds the threads, and the handles taken from it start coroutines or
 * blocking jobs and outlive it harmlessly, reporting Cancelled once it has stopped. QCoro::waitFor
 * runs the test thread's event loop until a task ends, which is what lets results come back to
 * that thread. Detached work has no awaiter, so its test watches atomics instead.
 */
#include "core/runtime.h"

#include <pthread.h>

#include <QCoroTimer>
#include <QThread>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

std::string thread_name() {
    // Linux limits a thread name to 15 characters and a NUL, so the buffer is large enough, and
    // zeroing it yields an empty name if the call fails.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

struct Seen {
    std::string name;
    QThread* qthread;
};

TEST(Runtime, EveryKindOfWorkRunsOnKivoSdkThreadsAndResumesTheAwaiterAtHome) {
    kivo::RuntimeOwner owner;
    auto rt = owner.handle();
    // Reports the thread it is called on, so the same lambda can be handed to all three kinds of
    // spawn.
    auto here = [] { return Seen{thread_name(), QThread::currentThread()}; };

    auto [client, background, blocking,
          client_again] = QCoro::waitFor([&]() -> QCoro::Task<std::tuple<Seen, Seen, Seen, Seen>> {
        auto a = co_await rt.spawn([&]() -> QCoro::Task<Seen> { co_return here(); });
        // Repeated after the first three awaits, because each one left this thread and has to
        // bring the coroutine back before the next spawn.
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        auto b = co_await rt.spawn_background([&]() -> QCoro::Task<Seen> { co_return here(); });
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        auto c = co_await rt.spawn_blocking(here);
        EXPECT_EQ(QThread::currentThread(), qApp->thread());
        auto d = co_await rt.spawn([&]() -> QCoro::Task<Seen> { co_return here(); });
        co_return std::tuple{a, b, c, d};
    }());
    for (const auto& s : {client, background, blocking}) EXPECT_EQ(s.name, "kivo-sdk");
    EXPECT_EQ(client.qthread, rt.client_thread());
    // Plain spawns share one client thread, so two of them see the same QThread. Background
    // coroutines must stay off it so that they do not hold it up.
    EXPECT_EQ(client_again.qthread, client.qthread);
    EXPECT_NE(background.qthread, client.qthread);
    EXPECT_NE(client.qthread, qApp->thread());
    EXPECT_NE(blocking.qthread, qApp->thread());
}

TEST(Runtime, SpawnedCoroutineCanAwaitTheBlockingPoolAndExceptionsReachTheAwaiter) {
    kivo::RuntimeOwner owner;
    auto rt = owner.handle();
    // The inner await yields 40 from the blocking pool, the sleep suspends the coroutine once more
    // on a timer, and 40 + 2 comes back through spawn.
    int sum = QCoro::waitFor(rt.spawn([rt]() -> QCoro::Task<int> {
        int a = co_await rt.spawn_blocking([] { return 40; });
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return a + 2;
    }));
    EXPECT_EQ(sum, 42);

    EXPECT_TRUE(
        holds<std::runtime_error>(error_of(rt.spawn_blocking([]() -> int { throw std::runtime_error("disk"); }))));
    EXPECT_TRUE(holds<std::logic_error>(error_of(rt.spawn([]() -> QCoro::Task<void> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        throw std::logic_error("bad");
    }))));
}

TEST(Runtime, DetachedWorkRunsWhereItShouldAfterItsCallerHasGone) {
    kivo::RuntimeOwner owner;
    auto rt = owner.handle();
    std::atomic<QThread*> coroutine_thread{nullptr};
    std::atomic<bool> blocking_ran{false}, after_throw_ran{false};
    // Called from a plain thread without an event loop that has ended before the work does: there
    // is nobody to resume, and nothing may wait for one.
    std::thread caller([&] {
        rt.spawn_detached([&, rt]() -> QCoro::Task<void> {
            co_await rt.spawn_blocking([] { QThread::msleep(20); });
            coroutine_thread = QThread::currentThread();
            throw std::runtime_error("dropped with the result");
        });
        rt.spawn_blocking_detached([&] {
            // Stores true only when the job is off the client thread, so this one flag proves both
            // that it ran and that it ran in the right place.
            blocking_ran = QThread::currentThread() != rt.client_thread();
            throw std::runtime_error("dropped too");
        });
        // Queued after a job that throws: it still has to run, so a dropped exception must not
        // take the pool down.
        rt.spawn_blocking_detached([&] { after_throw_ran = true; });
    });
    caller.join();
    // Detached work returns nothing to wait on, so the test polls for up to 1000 × 10 ms, about
    // ten seconds, and stops as soon as all three flags are set.
    for (int i = 0; i < 1000 && !(coroutine_thread && blocking_ran && after_throw_ran); ++i) QThread::msleep(10);
    EXPECT_TRUE(blocking_ran);
    EXPECT_TRUE(after_throw_ran);
    EXPECT_EQ(coroutine_thread.load(), rt.client_thread());

    owner.shutdown();
    rt.spawn_detached([]() -> QCoro::Task<void> { co_return; });  // stopped: dropped quietly
    rt.spawn_blocking_detached([] {});
}

TEST(Runtime, ShutdownWaitsForBlockingJobsAndCancelsTheRest) {
    std::atomic<bool> job_done{false};
    auto owner = std::make_unique<kivo::RuntimeOwner>();
    auto rt = owner->handle();
    auto blocking = rt.spawn_blocking([&] {
        QThread::msleep(100);
        job_done = true;
    });
    auto never_ends = rt.spawn([]() -> QCoro::Task<int> {
        co_await QCoro::sleepFor(std::chrono::hours(1));
        co_return 1;
    });
    QThread::msleep(20);  // let both start
    // The job needs 100 ms and about 20 have passed, so destroying the owner has to block for the
    // rest. The coroutine that sleeps for an hour must be cancelled instead, or this line would
    // hang.
    owner.reset();
    EXPECT_TRUE(job_done);
    EXPECT_FALSE(rt.is_running());
    // The job finished during shutdown, so its task still delivers normally although the owner has
    // gone.
    EXPECT_EQ(error_of(std::move(blocking)), nullptr);
    EXPECT_TRUE(holds<kivo::Cancelled>(error_of(std::move(never_ends))));
    EXPECT_TRUE(holds<kivo::Cancelled>(error_of(rt.spawn_blocking([] { return 1; }))));
    // A default-constructed handle belongs to no owner and behaves like one whose runtime has
    // stopped.
    EXPECT_TRUE(holds<kivo::Cancelled>(error_of(kivo::Runtime{}.spawn([]() -> QCoro::Task<int> { co_return 1; }))));
}

}  // namespace
