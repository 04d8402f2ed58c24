/*
 * Exercises a channel that carries values from senders on any thread to a receiver awaited in a
 * coroutine. Values already queued are still delivered after the sending side closes, and only
 * then does the wait yield an empty result. Dropping the receiver makes further sends return
 * false.
 */
#include "core/channel.h"

#include <QCoroTask>
#include <QThread>

#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Channel, ManyProducersOnOtherThreadsDeliverEverythingInOrderThenEnd) {
    auto [tx, rx] = kivo::make_channel<std::pair<int, int>>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([p, tx = tx] {
            for (int i = 0; i < 500; ++i) tx.send({p, i});
        });
    { auto gone = std::move(tx); }  // only the producers' copies remain

    // A producer's first lookup creates 0, which matches its first value. Order is checked per
    // producer because the three may interleave freely.
    std::map<int, int> next_of;
    int total = 0;
    QCoro::waitFor([&]() -> QCoro::Task<> {
        while (auto v = co_await rx.next()) {
            EXPECT_EQ(QThread::currentThread(), qApp->thread());
            EXPECT_EQ(v->second, next_of[v->first]++);  // each producer's order is kept
            ++total;
        }
    }());
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, 1500);
    EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, ProducerSeesConsumerGone) {
    auto [tx, rx] = kivo::make_channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, CloseDeliversQueuedValuesThenEnds) {
    auto [tx, rx] = kivo::make_channel<std::string>();
    tx.send("a");
    tx.send("b");
    tx.close();
    // The refused value must also be missing from what is received below.
    EXPECT_FALSE(tx.send("c"));
    std::vector<std::string> got;
    QCoro::waitFor([&]() -> QCoro::Task<> {
        while (auto v = co_await rx.next()) got.push_back(*v);
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, AwaiterResumesOnItsOwnThread) {
    auto [tx, rx] = kivo::make_channel<int>();
    QThread worker;
    worker.start();
    QObject ctx;
    ctx.moveToThread(&worker);
    std::atomic<QThread*> resumed_on{nullptr};
    std::atomic<int> got{0};
    auto consumer = [&]() -> QCoro::Task<> {
        auto v = co_await rx.next();
        resumed_on = QThread::currentThread();
        got = v.value_or(-1);
    };
    // Blocking ensures the coroutine has run up to its first wait on the worker before the main
    // thread sends.
    QMetaObject::invokeMethod(
        &ctx, [&] { consumer(); }, Qt::BlockingQueuedConnection);
    tx.send(42);  // from the main thread
    // Waits about a second at most. The thread is stored before got, so a changed got means
    // resumed_on is set too.
    for (int i = 0; i < 500 && got == 0; ++i) QThread::msleep(2);
    EXPECT_EQ(got, 42);
    EXPECT_EQ(resumed_on.load(), &worker);
    worker.quit();
    worker.wait();
}

}  // namespace
