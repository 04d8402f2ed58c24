/*
 * Checks which values a kivo::Watch subscription delivers, polled with try_next or awaited with
 * next. A subscription first yields the value already held, then only the latest one set since its
 * last read, and next gives an empty result once the Watch is destroyed. Tests that need that
 * ending hold the Watch in a unique_ptr and reset it.
 */
#include "core/watch.h"

#include <QCoroTask>
#include <QCoroTimer>
#include <QTimer>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(Watch, FirstNextIsCurrentValueThenNewerValuesThenEndWithOwner) {
    auto watch = std::make_unique<kivo::Watch<int>>(7);
    auto sub = watch->subscribe();
    std::vector<int> seen;
    QCoro::waitFor([&]() -> QCoro::Task<> {
        seen.push_back(*co_await sub.next());  // at once
        // The join completes the set before the next await, so 8 is already there to be read.
        std::thread([&] { watch->set(8); }).join();
        seen.push_back(*co_await sub.next());
        QTimer::singleShot(5, [&] { watch.reset(); });
        EXPECT_FALSE(co_await sub.next());
    }());
    EXPECT_EQ(seen, (std::vector<int>{7, 8}));
}

TEST(Watch, SlowSubscriberSkipsToLatestAndEqualValuesAreNotNews) {
    kivo::Watch<std::string> watch{"a"};
    auto sub = watch.subscribe();
    EXPECT_EQ(sub.try_next(), "a");
    EXPECT_EQ(sub.try_next(), std::nullopt);
    watch.set("b");
    watch.set("c");
    EXPECT_EQ(sub.try_next(), "c");
    EXPECT_FALSE(watch.set_if_changed("c"));
    EXPECT_EQ(sub.try_next(), std::nullopt);
    watch.set("c");  // set always notifies
    EXPECT_EQ(sub.try_next(), "c");
    EXPECT_TRUE(watch.set_if_changed("d"));
    EXPECT_EQ(watch.get(), "d");
    EXPECT_EQ(sub.try_next(), "d");
}

TEST(Watch, EverySubscriberIsWokenWithOrderKept) {
    std::vector<std::vector<int>> seen(3);
    auto watch = std::make_unique<kivo::Watch<int>>(0);
    std::vector<QCoro::Task<>> tasks;
    // Subscription and output reference are parameters, not captures, because the closure dies at
    // the end of this statement while the coroutine goes on.
    for (auto& s : seen)
        tasks.push_back([](kivo::WatchSubscription<int> sub, std::vector<int>& out) -> QCoro::Task<> {
            while (auto v = co_await sub.next()) out.push_back(*v);
        }(watch->subscribe(), s));
    std::thread producer([&] {
        for (int i = 1; i <= 200; ++i) watch->set(i);
    });
    // The join blocks the thread that runs the event loop, so subscribers may miss values in
    // between; hence the checks ask for sorted values ending in 200, not for all of them.
    producer.join();
    ASSERT_TRUE(wait_until([&] {
        return std::all_of(seen.begin(), seen.end(), [](const auto& s) { return !s.empty() && s.back() == 200; });
    }));
    for (auto& s : seen) {
        ASSERT_FALSE(s.empty());
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        EXPECT_EQ(s.back(), 200);
    }
    watch.reset();  // ends every subscription
    EXPECT_TRUE(
        wait_until([&] { return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.isReady(); }); }));
}

}  // namespace
