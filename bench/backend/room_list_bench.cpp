// The room-list stream: the first batch (every room built into its display record and sent as one
// reset) and one change afterwards (a room's snapshot replaced), at 1,000 and 10,000 rooms.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "backend/room_list.h"
#include "content/room_entry.h"
#include "matrix/client/room.h"

namespace {

using kivo::backend::ListFeed;
using kivo::backend::ListFeedRequest;
using kivo::backend::RoomListUpdate;

// Times how a list of synthetic rooms travels through the forwarding task to a receiver. rooms()
// makes the items, and Stream puts them in an observable vector, starts forward_list on it and
// keeps the receiving end of the channel. One benchmark builds a new Stream per round and waits
// for its first batch; the other keeps one Stream, takes the first batch off untimed, then
// replaces one room per round and waits for the update.
std::vector<mx::RoomListItem> rooms(int n) {
    std::vector<mx::RoomListItem> out;
    for (int i = 0; i < n; ++i) {
        mx::RoomData data;
        data.room_id = "!room" + std::to_string(i) + ":example.org";
        auto info = std::make_shared<mx::RoomInfo>();
        info->room_id = data.room_id;
        info->name = "Комната номер " + std::to_string(i);
        info->display_name.text = info->name;
        // Falls as the index grows, so the list starts in order of recency: with 1,000 rooms, room
        // 0 gets 1000 and room 999 gets 1.
        info->recency_stamp = n - i;
        info->joined_members_count = 5;
        mx::latest::Remote latest;
        latest.ts = 1700000000000 + i;
        latest.sender = "@user:example.org";
        latest.event = {
            {"type", "m.room.message"},
            {"sender", "@user:example.org"},
            {"content", {{"msgtype", "m.text"}, {"body", "Последнее сообщение в комнате " + std::to_string(i)}}}};
        info->latest_event = latest;
        // The empty weak pointer means there is no client behind these rooms; the display record
        // is built from info alone.
        out.push_back({std::make_shared<mx::Room>(std::weak_ptr<mx::Client>{}, data), info});
    }
    return out;
}

// The feed's subscribe function captures this, so a Stream has to stay at its address while the
// task may use it.
struct Stream {
    mx::ObservableVector<mx::RoomListItem> source;
    kivo::Channel<RoomListUpdate> updates;
    kivo::backend::ListFeedControl control;

    explicit Stream(std::vector<mx::RoomListItem> items) : source(std::move(items)) {
        auto [out, rx] = kivo::make_channel<RoomListUpdate>();
        auto [ctl_tx, ctl_rx] = kivo::make_channel<ListFeedRequest>();
        updates = std::move(rx);
        control = kivo::backend::ListFeedControl(ctl_tx);
        ListFeed<mx::RoomListItem, kivo::content::RoomEntry> feed;
        feed.subscribe = [this] { return source.subscribe(); };
        feed.map = [](const mx::RoomListItem& item) { return kivo::content::build_room_entry(*item.info); };
        feed.out = std::move(out);
        feed.requests = std::move(ctl_rx);
        auto task = kivo::backend::forward_list(std::move(feed));
        (void)task;
    }
    ~Stream() { control.stop(); }
    // Waits without a time limit, so call it when a batch is due. Processing events between tries
    // lets the forwarding task go on, since it shares this thread.
    RoomListUpdate next() {
        while (true) {
            if (auto b = updates.try_next()) return std::move(*b);
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
    }
};

void BM_RoomListFirstBatch(benchmark::State& state) {
    const auto items = rooms(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The vector is copied within the timed part, but that copies shared pointers, not the
        // room records.
        Stream stream(items);
        auto batch = stream.next();
        benchmark::DoNotOptimize(batch);
    }
}
BENCHMARK(BM_RoomListFirstBatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RoomListOneChange(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Stream stream(rooms(n));
    // Takes the initial reset of all n rooms off the channel; otherwise the first round would
    // measure that instead of a single change.
    stream.next();
    int round = 0;
    for (auto _ : state) {
        // Walks through the list and wraps round: with n = 1000, round 1000 changes room 0 again.
        const std::size_t at = static_cast<std::size_t>(round++ % n);
        auto item = stream.source.items()[at];
        // The snapshot is shared with the other holders of the item, so a changed copy replaces
        // it. Making this copy is part of the measured time.
        auto info = std::make_shared<mx::RoomInfo>(*item.info);
        info->unread.notifications += 1;
        item.info = info;
        stream.source.transaction().set(at, item);
        auto batch = stream.next();
        benchmark::DoNotOptimize(batch);
    }
}
BENCHMARK(BM_RoomListOneChange)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
