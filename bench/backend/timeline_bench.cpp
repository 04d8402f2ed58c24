// A live timeline's first batch: 10,000 message items mapped into display records and sent as one
// reset by the forwarding task (the library's own loading from its cache is not part of this).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "backend/timeline.h"

namespace {

// Times one full pass of a prepared timeline through forward_list: subscribing, mapping each item
// to a display record and receiving the batch. items() builds the messages once, outside the timed
// loop. Each round wraps them in a fresh observable vector with fresh channels, starts the task,
// takes the batch, then stops the task and waits for it to end, so the stop is timed too.
std::vector<mx::TimelineItemPtr> items(int n) {
    std::vector<mx::TimelineItemPtr> out;
    for (int i = 0; i < n; ++i) {
        mx::EventItem e;
        e.event_id = "$e" + std::to_string(i);
        e.id = *mx::EventId::parse(*e.event_id);
        // Every third message, from 0 on, is the user's own; the id has to match the one given to
        // the mapper below.
        e.sender = i % 3 ? "@bob:example.org" : "@me:example.org";
        e.is_own = i % 3 == 0;
        // One minute apart. The product is computed in int, which holds for indexes up to 35,791;
        // the last one used here, 9,999, gives 599,940,000.
        e.timestamp = 1700000000000 + i * 60000;
        e.sender_profile.kind = mx::ProfileDetails::Kind::Ready;
        e.sender_profile.display_name = "Боб";
        mx::MessageContent m;
        m.msgtype = "m.text";
        m.body = "Сообщение номер " + std::to_string(i) + " с **разметкой** и ссылкой https://example.org/" +
                 std::to_string(i);
        // Odd messages carry an HTML body as well, so half of the batch has formatted text and
        // half has plain text alone.
        if (i % 2) {
            m.format = "org.matrix.custom.html";
            m.formatted_body = "<p>Сообщение <b>номер</b> " + std::to_string(i) + "</p>";
        }
        e.content = mx::MsgLike{m, std::nullopt, std::nullopt, false};
        auto item = std::make_shared<mx::TimelineItem>();
        item->unique_id = "u" + std::to_string(i);
        item->kind = std::move(e);
        out.push_back(std::move(item));
    }
    return out;
}

void BM_TimelineFirstBatch(benchmark::State& state) {
    const auto source_items = items(static_cast<int>(state.range(0)));
    const auto map = kivo::backend::timeline_entry_mapper();
    for (auto _ : state) {
        mx::ObservableVector<mx::TimelineItemPtr> source(source_items);
        auto [out, updates] = kivo::make_channel<kivo::backend::TimelineUpdate>();
        auto [ctl_tx, ctl_rx] = kivo::make_channel<kivo::backend::ListFeedRequest>();
        kivo::backend::ListFeed<mx::TimelineItemPtr, kivo::content::TimelineEntry> feed;
        feed.subscribe = [&source] { return source.subscribe(); };
        feed.map = [&map](const mx::TimelineItemPtr& item) { return map(item, "@me:example.org"); };
        feed.out = std::move(out);
        feed.requests = std::move(ctl_rx);
        auto task = kivo::backend::forward_list(std::move(feed));
        // A single try with no event processing before it: the batch has to be in the channel by
        // the time forward_list hands back its task.
        auto batch = updates.try_next();
        benchmark::DoNotOptimize(batch);
        // The task holds references to this round's source and to map, so it must have finished
        // before the round ends and source is destroyed.
        kivo::backend::ListFeedControl(ctl_tx).stop();
        while (!task.isReady()) QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}
BENCHMARK(BM_TimelineFirstBatch)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
