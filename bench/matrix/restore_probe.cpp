// The cost of restoring a session with many cached rooms, without a server: `seed` writes a
// sealed store through the client's own sync processing, `restore` opens it as a restart does
// (store, cached rooms, room list) and prints the time and memory it took. Run it as
//   build/bench/matrix/mx_restore_probe seed <dir> <rooms> [events per room]
//   build/bench/matrix/mx_restore_probe restore <dir>
// Under `valgrind --tool=callgrind --instr-atstart=no` only the restore is counted.
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/memory.h"
#include "matrix/client/client.h"
#include "matrix/client/room_list_service.h"
#include "matrix/client/sync_service.h"
#include "measure.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::bench::Clocks;

const std::string kMe = "@me:bench.org";

// Builds one event in the shape a sync response carries. The state key is optional because its
// presence is what makes an event a state event: an empty string still sets the field, while
// nullopt leaves it out, as for messages.
json event(const std::string& type, const std::string& sender, json content, std::int64_t ts,
           std::optional<std::string> state_key = std::nullopt) {
    // Counts over the whole process, so event IDs stay unique across rooms and batches.
    static long n = 0;
    json e = {{"type", type},
              {"sender", sender},
              {"content", std::move(content)},
              {"origin_server_ts", ts},
              {"event_id", "$ev" + std::to_string(++n) + "abcdefghijklmnopqrstuvwxyz0123456"},
              {"unsigned", {{"age", 1234}}}};
    if (state_key) e["state_key"] = *state_key;
    return e;
}

// The user is both sender and state key, as in a join a user makes for themselves.
json member(const std::string& user, std::int64_t ts) {
    return event("m.room.member", user, {{"membership", "join"}, {"displayname", "Участник " + user.substr(5, 3)}}, ts,
                 user);
}

// Rooms as a small private chat has them: the state a server sends and `per_room` messages.
json initial_sync(int first, int rooms, int per_room) {
    // Covers the rooms numbered from first up to, but not including, first + rooms, so consecutive
    // batches neither overlap nor leave gaps.
    json join = json::object();
    for (int r = first; r < first + rooms; ++r) {
        // Only 97 other users exist and they recur across rooms: room 3 and room 100 both get
        // @user3.
        std::string other = "@user" + std::to_string(r % 97) + ":bench.org";
        // Rooms start one second apart and each event adds a millisecond. With 8 state events and
        // 10 messages a room spans 18 ms, so rooms differ clearly in their latest activity.
        std::int64_t ts = 1'700'000'000'000 + r * 1000;
        json state = json::array();
        state.push_back(event("m.room.create", other, {{"room_version", "10"}, {"creator", other}}, ts++, ""));
        state.push_back(member(other, ts++));
        state.push_back(member(kMe, ts++));
        state.push_back(event("m.room.power_levels", other,
                              {{"users", {{other, 100}}}, {"events_default", 0}, {"state_default", 50}}, ts++, ""));
        state.push_back(event("m.room.join_rules", other, {{"join_rule", "invite"}}, ts++, ""));
        state.push_back(event("m.room.history_visibility", other, {{"history_visibility", "shared"}}, ts++, ""));
        state.push_back(event("m.room.name", other, {{"name", "Комната номер " + std::to_string(r)}}, ts++, ""));
        state.push_back(event("m.room.topic", other, {{"topic", "Обсуждение всего подряд"}}, ts++, ""));
        json timeline = json::array();
        // Every third message is from the user's own account: of 10 messages, 0, 3, 6 and 9 are,
        // and the other six come from the other member.
        for (int i = 0; i < per_room; ++i)
            timeline.push_back(event("m.room.message", i % 3 ? other : kMe,
                                     {{"msgtype", "m.text"}, {"body", "Сообщение номер " + std::to_string(i)}}, ts++));
        // The timeline is marked as limited and has a prev_batch token, which tells the client
        // that older messages exist before the ones given.
        join["!room" + std::to_string(r) + ":bench.org"] = {
            {"summary", {{"m.heroes", {other}}, {"m.joined_member_count", 2}, {"m.invited_member_count", 0}}},
            {"state", {{"events", std::move(state)}}},
            {"timeline", {{"events", std::move(timeline)}, {"limited", true}, {"prev_batch", "t1"}}},
            {"unread_notifications", {{"notification_count", 1}, {"highlight_count", 0}}}};
    }
    // The token names the number of rooms delivered so far: first = 500 with 500 rooms gives
    // s1000.
    return {{"next_batch", "s" + std::to_string(first + rooms)}, {"rooms", {{"join", std::move(join)}}}};
}

// Used by both modes, so restore opens the store with the same path and passphrase that seed wrote
// it with. Changing either one makes existing seeded directories unusable. A failed build throws,
// and main prints the message.
std::shared_ptr<mx::Client> make_client(const std::filesystem::path& dir) {
    mx::ClientBuilder b;
    // Nothing listens there: the client stays offline, which is all a restore needs.
    b.homeserver_url(QUrl("http://127.0.0.1:9")).sqlite_store(dir / "store", mx::SecretString("bench passphrase"));
    auto client = QCoro::waitFor(b.build());
    if (!client) throw std::runtime_error(client.error().display());
    return *client;
}

// A fixed session in place of a login, which would need a server. Seeding and restoring have to
// use the same user and device, because the store was filled for them.
mx::Session session() {
    return {*mx::UserId::parse(kMe), *mx::DeviceId::parse("BENCH"), mx::SecretString("token"), std::nullopt};
}

// Resident and peak resident kB, from the kernel's own count.
std::pair<long, long> rss_kb() {
    // Where this Linux file cannot be opened, the loop does not run and both values stay 0.
    std::ifstream in("/proc/self/status");
    std::string line;
    long rss = 0, peak = 0;
    while (std::getline(in, line)) {
        // The prefix is six characters long. stol skips the blanks after it and stops at the unit,
        // so a line with 1234 kB gives 1234.
        if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    return {rss, peak};
}

// Restores the session first, so the responses are processed for a known user, then feeds the
// rooms in. Any failure throws, which leaves a partly filled store behind.
int seed(const std::filesystem::path& dir, int rooms, int per_room) {
    auto client = make_client(dir);
    if (auto r = QCoro::waitFor(client->restore_session(session())); !r) throw std::runtime_error(r.error().display());
    // In batches, as a long initial sync arrives: one response of 10,000 rooms would need gigabytes.
    constexpr int kBatch = 500;
    // The last batch is cut to what remains: 1200 rooms arrive as 500, 500 and 200.
    for (int first = 0; first < rooms; first += kBatch) {
        auto r = QCoro::waitFor(
            client->process_sync_response(initial_sync(first, std::min(kBatch, rooms - first), per_room)));
        if (!r) throw std::runtime_error(r.error().display());
    }
    // Waits for the client to close before success is reported, so a restore started afterwards
    // does not meet a store still in use.
    QCoro::waitFor(client->shutdown());
    std::printf("seeded %d rooms with %d messages each\n", rooms, per_room);
    return 0;
}

// Takes a clock reading after each stage and prints only once all of them are done, so output does
// not disturb the figures. The client, sync service and room list stay alive until the last memory
// reading, so that reading includes what they hold.
int restore(const std::filesystem::path& dir) {
    const auto before = rss_kb();
    const auto start = Clocks::now();
    CALLGRIND_START_INSTRUMENTATION;
    auto client = make_client(dir);
    const auto built = Clocks::now();
    if (auto r = QCoro::waitFor(client->restore_session(session())); !r) throw std::runtime_error(r.error().display());
    const auto restored = Clocks::now();
    // The sync service is built but not started. Only its room list is wanted, so the call below
    // tells it directly that the cached rooms are there.
    auto sync = mx::SyncService::build(client);
    sync->room_list_service()->on_cache_loaded();
    auto entries = sync->room_list_service()->room_list("all_rooms")->entries_with_dynamic_adapters(1000);
    entries.controller->refresh();
    // Stops counting before the memory readings and the trim, which are not part of a restore.
    CALLGRIND_STOP_INSTRUMENTATION;
    // The printed room_list_ms runs from built, not from restored, so it includes restore_ms: with
    // built at 100, restored at 350 and listed at 400 ms, the figures are 250 and 300.
    const auto listed = Clocks::now();
    const auto after = rss_kb();
    const auto rooms = client->room_count();
    // Hands freed heap memory back to the system, so the next reading is closer to what the live
    // objects hold than to what the restore used on the way.
    kivo::memory::release_free_memory();
    const auto trimmed = rss_kb();
    const auto ms = kivo::bench::wall_ms;
    std::printf("rooms %zu  listed %zu\n", rooms, entries.controller->items().size());
    // The open waits for the unreachable server's /versions retries: the figures start after it.
    std::printf("open_ms %.0f  restore_ms %.0f  room_list_ms %.0f\n", ms(start, built), ms(built, restored),
                ms(built, listed));
    // The kernel counts in kB, so one division by 1024 gives MiB. The peak comes from the reading
    // taken before the trim.
    std::printf("rss_before_MiB %.1f  rss_after_MiB %.1f  peak_MiB %.1f  rss_trimmed_MiB %.1f\n", before.first / 1024.0,
                after.first / 1024.0, after.second / 1024.0, trimmed.first / 1024.0);
    // Growth in kB is turned into bytes and shared out: 20,480 kB over 10,000 rooms is about 2097
    // bytes each. An empty store prints 0 instead of dividing by zero.
    std::printf("bytes_per_room %.0f  (resident after the trim, less the start)\n",
                rooms ? (trimmed.first - before.first) * 1024.0 / static_cast<double>(rooms) : 0.0);
    QCoro::waitFor(client->shutdown());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Called before the application object and the client exist, so the bound is in place before
    // they can start threads.
    kivo::memory::bound_thread_arenas();
    QCoreApplication app(argc, argv);
    // The mode is read only when a directory follows it; otherwise it stays empty, matches neither
    // mode and ends in the usage text.
    const std::string mode = argc > 2 ? argv[1] : "";
    try {
        // The room count is required and the messages per room default to 10. A value that is not
        // a number makes stoi throw, which ends in exit code 1 like any other failure, while wrong
        // usage returns 2.
        if (mode == "seed" && argc > 3) return seed(argv[2], std::stoi(argv[3]), argc > 4 ? std::stoi(argv[4]) : 10);
        if (mode == "restore") return restore(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s seed <dir> <rooms> [events per room] | restore <dir>\n", argv[0]);
    return 2;
}
