/*
 * Times single matrix core operations in memory, with no server, store or event loop: push rule
 * evaluation, body pattern matching, canonical and compact JSON output, and batched edits of an
 * observable list. Each benchmark builds its input before the timed loop and passes results
 * through DoNotOptimize where the call would otherwise have no visible effect. The list benchmark
 * keeps one vector and one subscriber across iterations, so it drains the subscriber each time.
 * The benchmarks share only the constant user ID, so they can run in any order or alone.
 */
#include <benchmark/benchmark.h>

#include "matrix/core/canonical_json.h"
#include "matrix/core/json.h"
#include "matrix/core/observable_vector.h"
#include "matrix/core/push_rules.h"

namespace {

// The parse result is dereferenced without a check, so this literal has to remain a valid user ID.
const mx::UserId kMe = *mx::UserId::parse("@alice:example.org");

// Starts from the default rules and adds one content rule per keyword, with distinct IDs and
// patterns: 2 gives kw0 for keyword0* and kw1 for keyword1*. The benchmark's message contains none
// of these words, so no keyword rule can match and end the evaluation early.
mx::PushRuleSet rules_with_user_rules(int keywords) {
    auto rules = mx::PushRuleSet::defaults(kMe);
    for (int i = 0; i < keywords; ++i) {
        mx::PushRule r;
        r.rule_id = "kw" + std::to_string(i);
        r.pattern = "keyword" + std::to_string(i) + "*";
        r.actions = mx::json::array({"notify"});
        rules.put_rule(mx::PushRuleKind::Content, r);
    }
    return rules;
}

mx::json message(std::string body) {
    return {{"type", "m.room.message"},
            {"room_id", "!room:example.org"},
            {"sender", "@bob:example.org"},
            {"content", {{"msgtype", "m.text"}, {"body", std::move(body)}}}};
}

// One synced message against the defaults plus N keyword rules.
void BM_EvaluateMessage(benchmark::State& state) {
    const auto rules = rules_with_user_rules(static_cast<int>(state.range(0)));
    const auto event = message("Are we still on for lunch tomorrow? I can bring the slides.");
    mx::PushContext ctx;
    ctx.user_id = kMe;
    ctx.own_display_name_in_room = "Alice";
    ctx.joined_member_count = 12;
    for (auto _ : state) benchmark::DoNotOptimize(rules.evaluate(event, ctx));
}
// The run with 0 keywords is the cost of the defaults alone, against which 20 and 100 show what
// each added rule costs.
BENCHMARK(BM_EvaluateMessage)->Arg(0)->Arg(20)->Arg(100);

// The worst case a sender controls: a 64 KiB body against a pattern with many stars.
void BM_BodyMatchLargestBody(benchmark::State& state) {
    // 65,336 letters and no b, so a pattern ending in b can never match and the matcher has to
    // rule out the whole body.
    const std::string body(65536 - 200, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(mx::body_match("*a*a*a*a*b", body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_BodyMatchLargestBody);

// Device keys as they are signed and verified on every key query.
void BM_CanonicalDeviceKeys(benchmark::State& state) {
    const auto keys = mx::json::parse(R"({"user_id":"@alice:example.org","device_id":"JLAFKJWSCS",
        "algorithms":["m.olm.v1.curve25519-aes-sha2","m.megolm.v1.aes-sha2"],
        "keys":{"curve25519:JLAFKJWSCS":"3C5BFWi2Y8MaVvjM8M22DBmh24PmgR0nPvJOIArzgyI",
                "ed25519:JLAFKJWSCS":"lEuiRJBit0IG6nUf5pUzWTUEsRVVe/HJkoKuEww9ULI"},
        "signatures":{"@alice:example.org":{"ed25519:JLAFKJWSCS":"dSO80A01XiigH3uBiDVx/EjzaoycHcjq9lfQX0uWsqxl2giMIiSPR8a4d291W1ihKJL/a+myXS367WT6NAIcBA"}}})");
    for (auto _ : state) benchmark::DoNotOptimize(mx::canonical_json(keys));
}
BENCHMARK(BM_CanonicalDeviceKeys);

// A sync that touches many entries of a long list: sets spread over 10,000 items.
void BM_ObservableVectorBatch(benchmark::State& state) {
    mx::ObservableVector<int> v(std::vector<int>(10000, 0));
    auto sub = v.subscribe();
    const auto changes = state.range(0);
    for (auto _ : state) {
        {
            // The inner block ends the transaction before the subscriber is read below.
            auto t = v.transaction();
            // 37 shares no factor with 10,000, so indexes do not repeat within the first 10,000
            // changes: i = 270 writes 9990 and i = 271 wraps to 27. Even the run of 1000 changes
            // therefore touches 1000 different items.
            for (std::int64_t i = 0; i < changes; ++i)
                t.set(static_cast<std::size_t>(i * 37 % 10000), static_cast<int>(i));
        }
        // Empties the subscription inside the timed loop, so batches from one iteration do not
        // pile up for the next; reading them is part of the measured cost.
        while (sub.batches.try_next()) {
        }
    }
}
BENCHMARK(BM_ObservableVectorBatch)->Arg(10)->Arg(64)->Arg(1000);

// The text of one synced event as the store writes it (~300 bytes), ASCII and with some Cyrillic.
void BM_DumpCompactEvent(benchmark::State& state) {
    const bool cyrillic = state.range(0) == 1;
    const mx::json event = {{"type", "m.room.message"},
                            {"sender", "@user42:example.org"},
                            {"content",
                             {{"msgtype", "m.text"},
                              {"body", cyrillic ? "Встречаемся завтра в десять, я принесу слайды."
                                                : "See you tomorrow at ten, I will bring the slides."}}},
                            {"origin_server_ts", 1700000012345},
                            {"event_id", "$ev12345abcdefghijklmnopqrstuvwxyz0123456"},
                            {"room_id", "!room42:example.org"},
                            {"unsigned", {{"age", 1234}, {"transaction_id", "m1700000012345.17"}}}};
    // Declared outside the loop so that the last size survives it. The event never changes, so the
    // counter gives the output size to read each time against.
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = mx::dump_compact(event);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DumpCompactEvent)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
