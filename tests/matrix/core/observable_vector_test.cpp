/*
 * Checks that a list can be followed from outside through a snapshot and the batches of diffs that
 * come after it. Changes are made in a transaction, which records one diff for each accepted
 * change and sends them to the subscribers as one batch on commit or destruction. A subscriber
 * stays in step by applying the batches in order to the snapshot it got when it subscribed. The
 * last test replays random changes this way and compares the copy with the real list after each
 * round.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "matrix/core/observable_vector.h"

namespace mx {
namespace {

using Diff = VectorDiff<int>;
using Batch = DiffBatch<int>;

// Takes what is already queued and stops at the first empty answer without waiting. That is enough
// here because the batches are in the channel once the transaction has ended.
std::vector<Batch> drain(kivo::Channel<Batch>& ch) {
    std::vector<Batch> out;
    while (auto b = ch.try_next()) out.push_back(std::move(*b));
    return out;
}

TEST(ObservableVector, TransactionsBecomeBatches) {
    ObservableVector<int> v(std::vector<int>{1, 2, 3});
    auto sub = v.subscribe();
    EXPECT_EQ(sub.initial, (std::vector<int>{1, 2, 3}));

    {
        auto t = v.transaction();
        EXPECT_TRUE(t.push_back(4));
        EXPECT_TRUE(t.set(0, 10));
        EXPECT_TRUE(t.remove(1));
        // The transaction sees its own changes before they are committed: [1,2,3] becomes
        // [1,2,3,4], then [10,2,3,4], then [10,3,4].
        EXPECT_EQ(t.items(), (std::vector<int>{10, 3, 4}));
    }  // the destructor commits
    {
        auto t = v.transaction();
        EXPECT_FALSE(t.set(3, 0));    // refused, records nothing
        EXPECT_FALSE(t.truncate(3));  // not shorter
        t.commit();                   // nothing recorded: no batch
    }
    {
        auto t = v.transaction();
        // Index 3 is the end of [10,3,4], which insert accepts though set refused it above. The
        // list grows to [10,3,4,5] and is cut to [10,3], and both steps stay in the batch.
        EXPECT_TRUE(t.insert(3, 5));
        EXPECT_TRUE(t.truncate(2));
        t.commit();
        EXPECT_TRUE(t.push_front(0));  // a second commit from the same transaction
    }

    const auto batches = drain(sub.batches);
    // One batch from the first block, none from the second, and two from the third, one for each
    // commit that had something to send.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0], (Batch{Diff::push_back(4), Diff::set(0, 10), Diff::remove(1)}));
    EXPECT_EQ(batches[1], (Batch{Diff::insert(3, 5), Diff::truncate(2)}));
    EXPECT_EQ(batches[2], (Batch{Diff::push_front(0)}));
    EXPECT_EQ(v.items(), (std::vector<int>{0, 10, 3}));
}

// A batch collapses into a single reset when it holds more than 64 diffs and also more than half
// as many diffs as the list has items afterwards. Both conditions are needed, as the 200-item case
// shows.
TEST(ObservableVector, LargeBatchBecomesReset) {
    struct Case {
        std::size_t initial, pushes;
        bool reset;
    };
    const std::vector<Case> cases = {
        {0, 64, false},    // 64 diffs: not more than 64
        {0, 65, true},     // 65 diffs, more than half of 65
        {200, 65, false},  // 65 diffs but not more than half of 265
        {60, 65, true},    // 65 > 125 / 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.initial) + "+" + std::to_string(c.pushes));
        ObservableVector<int> v(std::vector<int>(c.initial, 7));
        auto sub = v.subscribe();
        {
            auto t = v.transaction();
            for (std::size_t i = 0; i < c.pushes; ++i) t.push_back(static_cast<int>(i));
        }
        auto batches = drain(sub.batches);
        ASSERT_EQ(batches.size(), 1u);
        if (c.reset) {
            ASSERT_EQ(batches[0].size(), 1u);
            EXPECT_EQ(batches[0][0].op, Diff::Op::Reset);
            // The reset carries the whole final list, so a subscriber needs nothing from before
            // it.
            EXPECT_EQ(batches[0][0].values, v.items());
        } else {
            EXPECT_EQ(batches[0].size(), c.pushes);
        }
    }
}

TEST(ObservableVector, SubscribersComeAndGo) {
    ObservableVector<int> v;
    auto first = v.subscribe();
    // The temporary transaction is destroyed at the end of the statement, which commits it, so
    // this line sends one batch.
    v.transaction().push_back(1);
    auto second = v.subscribe();
    EXPECT_EQ(second.initial, std::vector<int>{1});
    v.transaction().push_back(2);
    EXPECT_EQ(drain(first.batches).size(), 2u);
    // The second subscriber already has the 1 in its snapshot. Receiving that batch as well would
    // add the value twice.
    EXPECT_EQ(drain(second.batches).size(), 1u);
    { auto gone = std::move(first); }
    // The subscription ended with the object it was moved into. The emptied first is still in
    // scope and must not be counted.
    EXPECT_EQ(v.subscriber_count(), 1u);
}

TEST(ApplyDiff, RefusesEveryOutOfRangeOp) {
    struct Case {
        std::string name;
        std::vector<int> list;
        Diff diff;
    };
    const std::vector<Case> cases = {
        {"append nothing", {1}, Diff::append({})},
        {"clear empty", {}, Diff::clear()},
        {"pop front empty", {}, Diff::pop_front()},
        {"pop back empty", {}, Diff::pop_back()},
        {"insert past end", {1, 2}, Diff::insert(3, 9)},
        {"set at end", {1, 2}, Diff::set(2, 9)},
        {"set on empty", {}, Diff::set(0, 9)},
        {"remove at end", {1, 2}, Diff::remove(2)},
        {"truncate to same length", {1, 2}, Diff::truncate(2)},
        {"truncate longer", {1, 2}, Diff::truncate(5)},
        {"push back without value", {1}, Diff{Diff::Op::PushBack, 0, {}}},
        {"insert with two values", {1}, Diff{Diff::Op::Insert, 0, {1, 2}}},
        {"set without value", {1}, Diff{Diff::Op::Set, 0, {}}},
    };
    // A refused diff must leave the list as it was, so each case works on a copy and compares it
    // with the original.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = c.list;
        EXPECT_FALSE(apply_diff(list, c.diff));
        EXPECT_EQ(list, c.list);
    }
    // Edges that are valid.
    std::vector<int> list{1, 2};
    // Takes [1,2] to [1,2,3] and then to empty. Inserting at the length is allowed, and so is a
    // reset to nothing on an empty list, where clear is refused.
    EXPECT_TRUE(apply_diff(list, Diff::insert(2, 3)));
    EXPECT_TRUE(apply_diff(list, Diff::truncate(0)));
    EXPECT_TRUE(apply_diff(list, Diff::reset({})));
    EXPECT_TRUE(list.empty());
}

// Every batch applied to the subscription's snapshot must reproduce items(), whatever the
// producer did.
TEST(ObservableVector, RandomTransactionsReplayOnSnapshot) {
    std::mt19937 rng(20241217);
    ObservableVector<int> v;
    auto sub = v.subscribe();
    std::vector<int> mirror = sub.initial;
    // Counts up for each new value, so no two items are equal and one in the wrong place shows up
    // in the comparison.
    int next = 0;
    for (int round = 0; round < 400; ++round) {
        {
            auto t = v.transaction();
            // Every 50th round may make up to 150 changes, enough to pass 64 diffs and reach the
            // reset form. The other rounds stay at eight or fewer.
            const int ops = std::uniform_int_distribution<int>(1, round % 50 == 0 ? 150 : 8)(rng);
            for (int k = 0; k < ops; ++k) {
                const std::size_t n = t.size();
                // The bound is inclusive: insert passes n because the end is a valid place, while
                // the others pass n - 1. They check n first because n - 1 would wrap around on an
                // empty list.
                auto pos = [&](std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound)(rng); };
                switch (std::uniform_int_distribution<int>(0, 10)(rng)) {
                    case 0: t.append({next++, next++}); break;
                    case 1:
                        // Clearing is made rare, as reset is below, so that the list has time to
                        // grow between them.
                        if (rng() % 20 == 0) t.clear();
                        break;
                    case 2: t.push_front(next++); break;
                    case 3: t.push_back(next++); break;
                    // May run on an empty list. Nothing may be recorded then, because apply_diff
                    // refuses such a pop and the replay below would fail.
                    case 4: t.pop_front(); break;
                    case 5: t.pop_back(); break;
                    case 6: t.insert(pos(n), next++); break;
                    case 7:
                        if (n) t.set(pos(n - 1), next++);
                        break;
                    case 8:
                        if (n) t.remove(pos(n - 1));
                        break;
                    case 9:
                        if (n) t.truncate(pos(n - 1));
                        break;
                    case 10:
                        if (rng() % 10 == 0) t.reset({next++, next++, next++});
                        break;
                }
            }
        }
        // Runs after the inner block has closed, since the transaction commits there and its batch
        // would not be in the channel before that.
        while (auto batch = sub.batches.try_next()) {
            ASSERT_FALSE(batch->empty());
            ASSERT_TRUE(apply_batch(mirror, *batch));
        }
        ASSERT_EQ(mirror, v.items()) << "round " << round;
    }
}

}  // namespace
}  // namespace mx
