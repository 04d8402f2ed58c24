// The model's own cost without a view: what a batch costs the UI thread before the ListView redraws.
#include <benchmark/benchmark.h>

#include "ui/room/timeline_fixtures.h"  // tests/ui/room
#include "ui/room/timeline_model.h"

using kivo::content::ListSplice;
using kivo::content::TimelineEntry;
using kivo::ui::room::TimelineModel;
using namespace timeline_fixtures;

namespace {

std::vector<TimelineEntry> rows(std::size_t n) {
    std::vector<TimelineEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(text("m" + std::to_string(i), i % 3 == 0 ? "@boris:example.org" : "@anna:example.org",
                           1'700'000'000'000 + 30'000 * i, "сообщение номер " + std::to_string(i)));
    }
    return out;
}

// A new message at the end, then its removal, so every iteration sees the same list.
void BM_ApplyOneNewMessage(benchmark::State& state) {
    TimelineModel model;
    model.reset(rows(static_cast<std::size_t>(state.range(0))));
    const auto message = text("new", "@anna:example.org", 1'800'000'000'000, "новое");
    for (auto _ : state) {
        const std::size_t n = model.rows().size();
        const std::vector<ListSplice<TimelineEntry>> add = {{ListSplice<TimelineEntry>::Splice{{message}, n, n}}};
        benchmark::DoNotOptimize(model.apply_batch(add));
        state.PauseTiming();
        const std::vector<ListSplice<TimelineEntry>> drop = {{ListSplice<TimelineEntry>::Splice{{}, n, n + 1}}};
        (void)model.apply_batch(drop);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ApplyOneNewMessage)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

// An echo that moves to its server place: remove and insert of one id, through the keyed diff.
void BM_EchoMovesToItsPlace(benchmark::State& state) {
    TimelineModel model;
    model.reset(rows(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        const std::size_t n = model.rows().size();
        auto last = model.rows().back();
        const std::vector<ListSplice<TimelineEntry>> move = {{ListSplice<TimelineEntry>::Splice{{}, n - 1, n}},
                                                             {ListSplice<TimelineEntry>::Splice{{last}, n - 2, n - 2}}};
        benchmark::DoNotOptimize(model.apply_batch(move));
    }
}
BENCHMARK(BM_EchoMovesToItsPlace)->Arg(500)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_ResetWholeTimeline(benchmark::State& state) {
    TimelineModel model;
    const auto list = rows(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = list;
        state.ResumeTiming();
        model.reset(std::move(copy));
    }
}
BENCHMARK(BM_ResetWholeTimeline)->Arg(10000)->Unit(benchmark::kMillisecond);

// A whole-list resend of the same 10,000 rows with one new at the end: the keyed diff, no reset.
void BM_ResendOfKnownRows(benchmark::State& state) {
    TimelineModel model;
    auto list = rows(static_cast<std::size_t>(state.range(0)));
    model.reset(list);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ListSplice<TimelineEntry>> resend = {{ListSplice<TimelineEntry>::Reset{list}}};
        state.ResumeTiming();
        benchmark::DoNotOptimize(model.apply_batch(resend));
    }
}
BENCHMARK(BM_ResendOfKnownRows)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
