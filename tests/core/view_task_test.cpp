/*
 * Runs coroutines under kivo::view_task and kivo::ViewTask on the Qt event loop and checks when a
 * body may still go on after its view or slot has let go of it. Bodies start inside the start
 * call, and wait_until or spin then lets timers and results arrive. Local shows when a frame's
 * locals are destroyed, and vectors filled by the bodies record how far each one got.
 */
#include "core/view_task.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "core/channel.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "test_util.h"

namespace {

// Counts its own destruction, to check that a dropped frame's locals are cleaned up.
struct Local {
    // Points at a counter in the test, outside the frame, so it can be read once the frame is
    // gone.
    int* destroyed;
    ~Local() { ++*destroyed; }
};

// Keeps the event loop turning for the whole time, for checks that something did not happen, where
// there is no condition to wait for.
void spin(std::chrono::milliseconds d) { QCoro::waitFor(QCoro::sleepFor(d)); }

TEST(ViewTask, BodyNeverContinuesAfterItsViewIsGone) {
    kivo::RuntimeOwner owner;
    auto rt = owner.handle();
    struct Case {
        const char* name;
        bool drop;
    };
    for (auto c : {Case{"kept", false}, Case{"dropped", true}}) {
        int destroyed = 0;
        bool reached_end = false;
        std::atomic<bool> job_done{false};
        auto* view = new QObject;
        // The body refers to this round's locals, so the round must not end before the frame does;
        // the wait on destroyed is there for that.
        kivo::view_task(view, [&, rt]() -> kivo::ViewCoroutine {
            Local guard{&destroyed};
            int v = co_await rt.spawn_blocking([&] {
                QThread::msleep(30);
                job_done = true;
                return 5;
            });
            EXPECT_EQ(v, 5);
            reached_end = true;
        });
        if (c.drop) delete view;
        // Either way the frame ends once the job's result has come back.
        ASSERT_TRUE(wait_until([&] { return job_done && destroyed == 1; })) << c.name;
        EXPECT_EQ(reached_end, !c.drop) << c.name;
        if (!c.drop) delete view;
    }
}

TEST(ViewTask, StartingAgainReplacesTheRunningTask) {
    kivo::ViewTask slot;
    std::vector<int> finished;
    auto start = [&](int id) {
        slot.start([&finished, id]() -> kivo::ViewCoroutine {
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            finished.push_back(id);
        });
    };
    start(1);
    EXPECT_TRUE(slot.running());
    start(2);
    ASSERT_TRUE(wait_until([&] { return !slot.running(); }));
    spin(std::chrono::milliseconds(20));  // the dropped one's timer has fired by now as well
    EXPECT_EQ(finished, std::vector<int>{2});
    EXPECT_FALSE(slot.running());
}

TEST(ViewTask, DropWhileWaitingOnChannelReleasesTheConsumerAtOnce) {
    auto [tx, rx] = kivo::make_channel<int>();
    int destroyed = 0;
    std::vector<int> got;
    {
        kivo::ViewTask slot;
        slot.start([&, rx = std::move(rx)]() mutable -> kivo::ViewCoroutine {
            // Moved from the closure into the frame, so that destroying the frame destroys the
            // receiver, which is what closes the channel.
            auto channel = std::move(rx);
            Local guard{&destroyed};
            while (auto v = co_await channel.next()) got.push_back(*v);
        });
        tx.send(1);
        wait_until([&] { return !got.empty(); });
        EXPECT_EQ(got, std::vector<int>{1});
        EXPECT_FALSE(tx.is_closed());
    }
    // The frame went with the slot: the producer learns its consumer is gone.
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
}

TEST(ViewTask, TaskThatReplacesItselfStopsAtItsNextAwait) {
    kivo::ViewTask slot;
    std::vector<std::string> steps;
    slot.start([&]() -> kivo::ViewCoroutine {
        steps.push_back("first");
        // The inner body runs to its end within this call, so "second" comes before the outer
        // body's next step. The outer frame is still executing here and ends only at its sleep.
        slot.start([&]() -> kivo::ViewCoroutine {
            steps.push_back("second");
            co_return;
        });
        steps.push_back("first goes on until its next await");
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        steps.push_back("never");
    });
    spin(std::chrono::milliseconds(10));
    EXPECT_EQ(steps, (std::vector<std::string>{"first", "second", "first goes on until its next await"}));
}

TEST(ViewTask, AwaitsWhatAQCoroTaskCanAwait) {
    kivo::ViewTask slot;
    QTimer timer;
    timer.setSingleShot(true);
    kivo::Watch<int> watch{3};
    std::vector<int> got;
    slot.start([&]() -> kivo::ViewCoroutine {
        // The lambda captures nothing, so the task stays valid after the temporary closure is
        // gone.
        auto named = []() -> QCoro::Task<int> {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            co_return 1;
        }();
        got.push_back(co_await named);  // a task held in a variable
        // No event is handled between this start and the await below, so the timeout cannot fire
        // unheard.
        timer.start(1);
        co_await qCoro(&timer, &QTimer::timeout);  // a Qt signal
        got.push_back(2);
        auto sub = watch.subscribe();
        got.push_back(*co_await sub.next());  // a Watch
    });
    ASSERT_TRUE(wait_until([&] { return got.size() == 3; }));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    // No await follows the third push_back, so the body has already ended when the size is 3.
    EXPECT_FALSE(slot.running());
}

}  // namespace
