// The list forwarding that the room list and every timeline use: edits per change, whole batches,
// the resend a receiver asks for when an edit does not fit, and a randomized room list.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <random>

#include "backend/list_feed.h"
#include "backend/room_list.h"
#include "content/room_entry.h"
#include "matrix/client/room.h"
#include "support/qt_wait.h"

using namespace kivo::backend;
using kivo::content::ListSplice;

namespace {

using kivo::test::wait_until;

// Holds one running feed with the far ends of its channels: a change of source is mapped, passed
// to before_send and arrives in updates. The callbacks capture this, so the object must stay where
// it was built while the task runs.
struct IntFeed {
    mx::ObservableVector<int> source;
    kivo::Channel<ListBatch<int>> updates;
    ListFeedControl control;
    std::optional<QCoro::Task<void>> task;
    int before_send_calls = 0;

    explicit IntFeed(std::vector<int> initial) : source(std::move(initial)) {
        auto [out, rx] = kivo::make_channel<ListBatch<int>>();
        auto [ctl_tx, ctl_rx] = kivo::make_channel<ListFeedRequest>();
        updates = std::move(rx);
        control = ListFeedControl(ctl_tx);
        ListFeed<int, int> feed;
        feed.subscribe = [this] { return source.subscribe(); };
        // Times ten, so that a value which skipped the mapping is told from one that went through
        // it.
        feed.map = [](const int& v) { return v * 10; };
        feed.before_send = [this](const std::vector<int>&, const ListBatch<int>&) { ++before_send_calls; };
        feed.out = std::move(out);
        feed.requests = std::move(ctl_rx);
        // The feed is moved in here, so all its fields have to be set before. The task is kept
        // because a test asks whether it has ended.
        task = forward_list(std::move(feed));
    }
    // Takes one batch and leaves later ones queued. When none comes before the wait gives up, the
    // result is empty, which callers have to check.
    std::optional<ListBatch<int>> next() {
        std::optional<ListBatch<int>> got;
        wait_until([&] { return (got = updates.try_next()).has_value(); });
        return got;
    }
};

using Reset = ListSplice<int>::Reset;
using Splice = ListSplice<int>::Splice;

}  // namespace

TEST(ListFeed, FirstBatchIsOneResetThenOneEditPerChangeInOrder) {
    std::vector<int> initial(25);
    for (int i = 0; i < 25; ++i) initial[static_cast<std::size_t>(i)] = i;
    IntFeed feed(initial);
    auto first = feed.next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Reset>((*first)[0].edit));
    EXPECT_EQ(std::get<Reset>((*first)[0].edit).entries.size(), 25u);
    {
        // The changes are published together when tx leaves its scope, which is why they arrive as
        // one batch.
        auto tx = feed.source.transaction();
        tx.set(3, 300);
        tx.remove(10);
        tx.push_back(7);
    }
    auto batch = feed.next();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 3u);
    // A splice puts its entries in place of the half-open range that follows them. Setting index 3
    // replaces [3, 4), the removal empties [10, 11), and the append lands at 24, not 25, because
    // one entry is already gone: the positions of an edit refer to the list after the edits before
    // it.
    EXPECT_EQ((*batch)[0], (ListSplice<int>{Splice{{3000}, 3, 4}}));
    EXPECT_EQ((*batch)[1], (ListSplice<int>{Splice{{}, 10, 11}}));
    EXPECT_EQ((*batch)[2], (ListSplice<int>{Splice{{70}, 24, 24}}));
    // Called once for a batch, however many edits it has: the reset and the batch of three make
    // two calls.
    EXPECT_EQ(feed.before_send_calls, 2);
}

TEST(ListFeed, AnEditThatDoesNotFitIsRefusedAndTheWholeListIsSentAgain) {
    IntFeed feed({1, 2, 3});
    std::vector<int> shown;
    auto first = feed.next();
    ASSERT_TRUE(first && kivo::content::apply_list_splices(*first, shown));
    // The receiver keeps one entry, so the removal of [2, 3) that follows lies past its end.
    shown.resize(1);  // the receiver lost step
    // The transaction is a temporary and is published at the end of the statement.
    feed.source.transaction().remove(2);
    auto batch = feed.next();
    ASSERT_TRUE(batch);
    const auto before = shown;
    EXPECT_FALSE(kivo::content::apply_list_splices(*batch, shown));
    EXPECT_EQ(shown, before) << "a refused edit must leave the list as it was";

    // Changes made before the resend is handled are already in the new list.
    feed.source.transaction().push_back(4);
    // One change stands before the request and one after it. How they are split between the reset
    // and later batches depends on timing, so the check below looks at the final list alone: 1, 2,
    // 4 with 0 in front, times ten.
    feed.control.request_resend();
    feed.source.transaction().push_front(0);
    std::vector<ListBatch<int>> after;
    // The wait replays all batches so far from an empty list on every try, so it may run as often
    // as needed. Batches ahead of the reset are skipped, as they refer to a list the receiver no
    // longer has. A resend is known by its shape, one single edit that is a reset.
    ASSERT_TRUE(wait_until([&] {
        while (auto b = feed.updates.try_next()) after.push_back(std::move(*b));
        std::vector<int> replay;
        bool from_reset = false;
        for (const auto& b : after) {
            if (b.size() == 1 && std::holds_alternative<Reset>(b[0].edit)) from_reset = true;
            if (from_reset && !kivo::content::apply_list_splices(b, replay)) return false;
        }
        return from_reset && replay == std::vector<int>{0, 10, 20, 40};
    }));
    // The receiver applies every batch from the reset on and ends equal to the source.
    shown.clear();
    bool reset_seen = false;
    for (const auto& b : after) {
        if (b.size() == 1 && std::holds_alternative<Reset>(b[0].edit)) reset_seen = true;
        if (reset_seen) {
            ASSERT_TRUE(kivo::content::apply_list_splices(b, shown));
        }
    }
    EXPECT_EQ(shown, (std::vector<int>{0, 10, 20, 40}));
}

TEST(ListFeed, EndsWhenTheReceiverIsGoneOrOnStop) {
    {
        IntFeed feed({1});
        ASSERT_TRUE(feed.next());
        // Assigning an empty channel drops the receiving end. The change made next comes when
        // nobody is left to take it, and the task must then end by itself.
        feed.updates = kivo::Channel<ListBatch<int>>();  // the view went away
        feed.source.transaction().push_back(2);
        EXPECT_TRUE(wait_until([&] { return feed.task->isReady(); }));
    }
    {
        IntFeed feed({1});
        ASSERT_TRUE(feed.next());
        // A stop has to end the task and also finish the channel, so that a reader learns that
        // nothing more will come.
        feed.control.stop();
        EXPECT_TRUE(wait_until([&] { return feed.task->isReady(); }));
        EXPECT_TRUE(wait_until([&] { return feed.updates.is_finished(); }));
    }
}

// Random rooms change state, successor and recency; the library's diff of the filtered, ordered
// truth goes through the stream, and the receiver's list equals the truth after every batch.
TEST(ListFeed, RandomRoomChangesKeepTheReceiverEqualToTheFilteredOrderedTruth) {
    // The seed is fixed and the numbers are taken with % straight from the engine, whose output
    // the standard defines, so a failing round comes again in the next run.
    std::mt19937 rng(20261218);
    constexpr int kRooms = 40;
    std::vector<std::shared_ptr<mx::Room>> handles;
    std::map<std::string, std::shared_ptr<const mx::RoomInfo>> infos;
    for (int i = 0; i < kRooms; ++i) {
        mx::RoomData data;
        data.room_id = "!r" + std::to_string(i) + ":x";
        handles.push_back(std::make_shared<mx::Room>(std::weak_ptr<mx::Client>{}, data));
    }
    // Lets the filter ask about other rooms by id. It keeps a pointer to the map and so sees every
    // later change; an id that is not in the map gives null.
    struct Lookup : mx::RoomLookup {
        std::map<std::string, std::shared_ptr<const mx::RoomInfo>>* infos;
        std::shared_ptr<const mx::RoomInfo> info(const std::string& id) const override {
            auto it = infos->find(id);
            return it == infos->end() ? nullptr : it->second;
        }
    } lookup;
    lookup.infos = &infos;
    const auto filter = room_list_filters();
    // Puts a new info object in place of the old one and does not edit it: the items in source
    // still share the old object, and the diff needs both states to tell them apart.
    auto randomize = [&](int i) {
        auto info = std::make_shared<mx::RoomInfo>();
        info->room_id = handles[static_cast<std::size_t>(i)]->room_id();
        info->state = static_cast<mx::RoomState>(rng() % 5);
        info->recency_stamp = static_cast<std::int64_t>(rng() % 1000);
        info->name = "room " + std::to_string(i);
        // About one room in four gets a successor. The numbers run to 44 while rooms stop at 39,
        // so some successors are rooms the lookup does not know.
        if (rng() % 4 == 0) info->successor = "!r" + std::to_string(rng() % (kRooms + 5)) + ":x";
        infos[info->room_id] = info;
    };
    // Works out the visible list from nothing each time, with no use of the feed, so it can serve
    // as the measure.
    auto truth = [&] {
        std::vector<mx::RoomListItem> out;
        for (int i = 0; i < kRooms; ++i) {
            auto info = infos[handles[static_cast<std::size_t>(i)]->room_id()];
            if (filter(*info, lookup)) out.push_back({handles[static_cast<std::size_t>(i)], info});
        }
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return mx::room_list_order(*a.info, *b.info); });
        return out;
    };
    // Every room needs an info before truth() is called, which dereferences all of them.
    for (int i = 0; i < kRooms; ++i) randomize(i);

    mx::ObservableVector<mx::RoomListItem> source(truth());
    auto [out, updates] = kivo::make_channel<RoomListUpdate>();
    auto [ctl_tx, ctl_rx] = kivo::make_channel<ListFeedRequest>();
    ListFeed<mx::RoomListItem, kivo::content::RoomEntry> feed;
    feed.subscribe = [&] { return source.subscribe(); };
    feed.map = [](const mx::RoomListItem& item) { return kivo::content::build_room_entry(*item.info); };
    feed.out = std::move(out);
    feed.requests = std::move(ctl_rx);
    auto task = forward_list(std::move(feed));

    std::vector<kivo::content::RoomEntry> shown;
    auto ids_of_truth = [&] {
        std::vector<std::string> ids;
        for (const auto& item : source.items()) ids.push_back(item.info->room_id);
        return ids;
    };
    auto shown_ids = [&] {
        std::vector<std::string> ids;
        for (const auto& e : shown) ids.push_back(e.room_id);
        return ids;
    };
    for (int round = 0; round < 300; ++round) {
        const int changes = 1 + static_cast<int>(rng() % 4);
        // The same room may be drawn twice in a round; the later draw counts.
        for (int c = 0; c < changes; ++c) randomize(static_cast<int>(rng() % kRooms));
        const auto next = truth();
        auto diffs = mx::room_list_diff(source.items(), next);
        {
            // One transaction for the whole diff, with the operations applied in the order given,
            // since each index counts on those before it.
            auto tx = source.transaction();
            for (auto& d : diffs) {
                using Op = mx::VectorDiff<mx::RoomListItem>::Op;
                if (d.op == Op::Remove) tx.remove(d.index);
                else if (d.op == Op::Insert) tx.insert(d.index, d.values.front());
                else if (d.op == Op::Set) tx.set(d.index, d.values.front());
            }
        }
        // Without a difference nothing is sent and the wait below would run out. The first round
        // is let through all the same, as the initial reset is still to be taken.
        if (diffs.empty() && round > 0) continue;
        std::optional<RoomListUpdate> batch;
        ASSERT_TRUE(wait_until([&] { return (batch = updates.try_next()).has_value(); })) << "round " << round;
        ASSERT_TRUE(kivo::content::apply_list_splices(*batch, shown)) << "round " << round;
        while (auto more = updates.try_next()) ASSERT_TRUE(kivo::content::apply_list_splices(*more, shown));
        // The source is compared after its update, so the ids must match in order and in number,
        // which also makes the index in the next loop valid for both lists.
        ASSERT_EQ(shown_ids(), ids_of_truth()) << "round " << round;
        // Whole entries are compared as well, because a lost update of a name would leave the ids
        // equal.
        for (std::size_t i = 0; i < shown.size(); ++i)
            ASSERT_EQ(shown[i], kivo::content::build_room_entry(*source.items()[i].info)) << "round " << round;
    }
}
