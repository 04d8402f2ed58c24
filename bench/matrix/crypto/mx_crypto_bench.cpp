// Machines talk through the in-memory key relay of the unit tests, so only crypto is measured.
#include <benchmark/benchmark.h>

#include "core/crypto.h"
#include "matrix/crypto/key_relay.h"  // tests/matrix/crypto
#include "matrix/crypto/olm/megolm.h"

namespace {

using mx::crypto::CryptoMachine;
using mx::crypto::CryptoRecord;
using test_relay::json;
using test_relay::KeyRelay;

constexpr const char* kRoom = "!bench:example.org";
constexpr const char* kAlice = "@alice:example.org";
constexpr const char* kBob = "@bob:example.org";

// Unwraps the result without a check, so a failed creation is not reported here. The callers
// declare the clock before the machines, so it outlives them.
std::unique_ptr<CryptoMachine> make(const std::string& user, const std::string& device, mx::Clock& clock) {
    return std::move(*CryptoMachine::create(user, device, clock));
}

// Appends the records in the order they were taken and replaces none, so newer records follow
// older ones when a machine is loaded from the list.
void store_into(std::vector<CryptoRecord>& store, std::vector<CryptoRecord> changes) {
    for (auto& c : changes) store.push_back(std::move(c));
}

// Decrypting the timeline of a large encrypted room's initial sync (10,000 events, one session).
void BM_DecryptMegolmEvents(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    mx::FakeClock clock;
    KeyRelay relay;
    auto alice = make(kAlice, "A", clock);
    // Plays the part of Bob's database. His changes are collected after each step of the set-up,
    // because the timed loop rebuilds him from these records alone and would lack whatever was not
    // taken.
    std::vector<CryptoRecord> bob_store;
    auto bob = make(kBob, "B", clock);
    relay.pump(*alice);
    store_into(bob_store, bob->take_changes());
    relay.pump(*bob);
    store_into(bob_store, bob->take_changes());
    mx::crypto::EncryptionSettings settings;
    // One more than the number of events, so the limit is not reached while encrypting: 10,000
    // events against a limit of 10,001 stay in one session.
    settings.rotation_period_msgs = n + 1;
    relay.send(*alice, relay.prepare_room(*alice, kRoom, {kAlice, kBob}, settings));
    bob->update_tracked_users(std::vector<std::string>{kAlice});
    relay.pump(*bob);
    (void)relay.sync(*bob);
    store_into(bob_store, bob->take_changes());
    std::vector<json> events;
    // Encrypted once before the loop; every iteration decrypts these same events.
    for (int i = 0; i < n; ++i) {
        auto c = alice->encrypt_room_event(
            kRoom, "m.room.message", json{{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}});
        events.push_back(json{{"type", "m.room.encrypted"},
                              {"sender", kAlice},
                              {"event_id", "$e" + std::to_string(i)},
                              {"origin_server_ts", i},
                              {"content", *c}});
    }
    for (auto _ : state) {
        state.PauseTiming();
        // A machine loaded anew each time has not seen the events, so no iteration gains from the
        // decryption work of an earlier one. Loading is not timed.
        auto fresh = std::move(*CryptoMachine::load(kBob, "B", bob_store, clock));
        state.ResumeTiming();
        const unsigned workers = static_cast<unsigned>(state.range(1));
        // One worker takes the event-by-event call, more workers the batch call that spreads the
        // list over them, so the two runs compare both ways of decrypting the same events.
        if (workers == 1) {
            for (const auto& e : events)
                if (!fresh->decrypt_room_event(kRoom, e)) state.SkipWithError("decryption failed");
        } else {
            for (const auto& r : fresh->decrypt_room_events(kRoom, events, workers))
                if (!r) state.SkipWithError("decryption failed");
        }
        // Timed on purpose: collecting the changed records is part of what decrypting costs a
        // client that stores them.
        benchmark::DoNotOptimize(fresh->take_changes());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DecryptMegolmEvents)
    ->Args({10000, 1})
    ->Args({10000, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// libolm alone (signature check and ratchet), the floor under the number above.
void BM_LibolmGroupDecrypt(benchmark::State& state) {
    auto out = mx::olm::MegolmOutbound::create();
    // The session key is exported before anything is encrypted. It carries the ratchet at its
    // current index, so a key taken after the loop below could not decrypt the messages before it.
    auto in = mx::olm::MegolmInbound::from_session_key(out->session_key()->view());
    std::vector<std::string> cts;
    for (int i = 0; i < 1000; ++i)
        cts.push_back(*out->encrypt("{\"type\":\"m.room.message\",\"content\":{\"body\":\"x\"}}"));
    // Each iteration goes back to the first message with the same inbound session. That works
    // because a Megolm inbound session keeps its earliest ratchet state next to the latest one.
    for (auto _ : state)
        for (const auto& c : cts) benchmark::DoNotOptimize(in->decrypt(c));
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LibolmGroupDecrypt)->Unit(benchmark::kMillisecond);

// Measures encryption alone: the room key is shared before the loop, and each iteration encrypts
// 1000 events with it.
void BM_EncryptRoomEvents(benchmark::State& state) {
    mx::FakeClock clock;
    KeyRelay relay;
    auto alice = make(kAlice, "A", clock);
    auto bob = make(kBob, "B", clock);
    relay.pump(*alice);
    relay.pump(*bob);
    mx::crypto::EncryptionSettings settings;
    // The number of iterations is not fixed, so the limit is set to 1,073,741,824 messages, enough
    // for over a million iterations of 1000 before a rotation would fall due.
    settings.rotation_period_msgs = 1 << 30;
    relay.send(*alice, relay.prepare_room(*alice, kRoom, {kAlice, kBob}, settings));
    json content{{"msgtype", "m.text"}, {"body", "a message of ordinary length, a sentence or two long."}};
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i)
            benchmark::DoNotOptimize(alice->encrypt_room_event(kRoom, "m.room.message", content));
        // Takes the changes each time, so they do not pile up over the iterations, and counts the
        // cost of collecting them.
        benchmark::DoNotOptimize(alice->take_changes());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EncryptRoomEvents)->Unit(benchmark::kMillisecond);

// A new session for a room whose members have 100 devices with Olm sessions already open.
void BM_ShareRoomKey100Devices(benchmark::State& state) {
    mx::FakeClock clock;
    KeyRelay relay;
    auto alice = make(kAlice, "A", clock);
    relay.pump(*alice);
    std::vector<std::string> members{kAlice};
    std::vector<std::unique_ptr<CryptoMachine>> others;
    for (int i = 0; i < 100; ++i) {
        std::string user = "@user" + std::to_string(i) + ":example.org";
        others.push_back(make(user, "D" + std::to_string(i), clock));
        relay.pump(*others.back());
        members.push_back(user);
    }
    // The first share runs before the loop and is passed on through the relay, so the cost of
    // first contact with the 100 devices stays out of the timing.
    relay.send(*alice, relay.prepare_room(*alice, kRoom, members));
    mx::crypto::EncryptionSettings settings;
    for (auto _ : state) {
        // Without the discard the current session would already be shared with everyone and there
        // would be nothing left to send.
        alice->discard_room_key(kRoom);
        // The requests are built and checked for being non-empty but not sent, so the time covers
        // making them and not their delivery.
        auto reqs = alice->share_room_key(kRoom, members, settings);
        if (!reqs || reqs->empty()) state.SkipWithError("nothing shared");
        benchmark::DoNotOptimize(alice->take_changes());
    }
}
BENCHMARK(BM_ShareRoomKey100Devices)->Unit(benchmark::kMillisecond);

// The store's two steps per synced event: the keyed hash of its id (the row key) and the sealing
// of its ~300-byte text under the row's table and key.
const std::string kEventId = "$ev12345abcdefghijklmnopqrstuvwxyz0123456:example.org";

// A fixed pattern that gives the same key in every run: bytes 0, 1 and 2 become 1, 8 and 15.
kivo::crypto::Key32 bench_key() {
    kivo::crypto::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return k;
}

void BM_StoreIndexHmac(benchmark::State& state) {
    // Built once outside the loop, so the time covers hashing one ID and not setting up the key.
    const kivo::crypto::HmacSha256 mac(bench_key());
    for (auto _ : state) benchmark::DoNotOptimize(mac.hash(kEventId));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreIndexHmac);

void BM_StoreSealValue(benchmark::State& state) {
    const kivo::crypto::SealingKey key(bench_key());
    const std::string plain(static_cast<std::size_t>(state.range(0)), 'v');
    // table | 0 | row key, as the store binds a value
    const std::string aad = std::string("event_chain") + '\0' + std::string(40, 'k');
    for (auto _ : state) benchmark::DoNotOptimize(key.seal(kivo::crypto::as_bytes(aad), kivo::crypto::as_bytes(plain)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSealValue)->Arg(300)->Arg(4096);

void BM_StoreOpenValue(benchmark::State& state) {
    const kivo::crypto::SealingKey key(bench_key());
    const std::string plain(300, 'v');
    const auto aad = kivo::crypto::as_bytes("event_chain");
    // Sealed once before the loop. The same aad has to be passed to open, since the seal binds the
    // value to it.
    const auto sealed = *key.seal(aad, kivo::crypto::as_bytes(plain));
    for (auto _ : state) benchmark::DoNotOptimize(key.open(aad, sealed));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreOpenValue);

}  // namespace

BENCHMARK_MAIN();
