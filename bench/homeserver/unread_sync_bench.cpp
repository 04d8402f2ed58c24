// What one /sync of tools/homeserver costs when the syncing user has a long unread history: a
// room of N messages from another member (a seed file), bob unread for all of them, then read to
// the end. Each measured sync is an incremental one after one new message, so the room and its
// counts are in every answer. Prints the median and the slowest of each:
//   build/bench/homeserver/hs_unread_sync_bench [messages (25000)] [syncs (20)]
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

// A count from the command line; a word that is not a positive number keeps the default.
int count_arg(int argc, char** argv, int index, int fallback) {
    const int asked = argc > index ? QByteArray(argv[index]).toInt() : 0;
    return asked > 0 ? asked : fallback;
}

struct Figures {
    double median_ms = 0, max_ms = 0;
    json last_counts;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int messages = count_arg(argc, argv, 1, 25000);
    const int syncs = count_arg(argc, argv, 2, 20);

    QTemporaryDir dir;
    const std::string seed_path = dir.filePath("seed.json").toStdString();
    {
        json room = {{"alias", "busy"}, {"name", "Busy"}, {"creator", "alice"}, {"members", {"bob"}}};
        json list = json::array();
        for (int i = 0; i < messages; ++i)
            list.push_back({{"sender", "alice"},
                            {"body", "message " + std::to_string(i) + " for whoever reads it, bob included"},
                            {"ago_ms", (messages - i) * 1000}});
        room["messages"] = std::move(list);
        json seed = {
            {"users",
             {{{"localpart", "alice"}, {"password", "alice-pw"}}, {{"localpart", "bob"}, {"password", "bob-pw"}}}},
            {"rooms", {room}}};
        std::ofstream(seed_path) << seed.dump();
    }
    TestHomeserver server({"--seed", QString::fromStdString(seed_path)});
    if (!server.start(120000)) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    auto alice = server.login("alice", "alice-pw");
    auto bob = server.login("bob", "bob-pw");
    QElapsedTimer first_timer;
    first_timer.start();
    const json first = server.request("GET", "/_matrix/client/v3/sync?timeout=0", nullptr, bob.access_token).body;
    const double first_ms = static_cast<double>(first_timer.nsecsElapsed()) / 1e6;
    std::string since = first.value("next_batch", "");
    std::string room_id;
    for (const auto& [id, r] : first["rooms"]["join"].items()) room_id = id;
    std::printf("first_sync_ms=%.2f counts=%s\n", first_ms,
                first["rooms"]["join"][room_id]["unread_notifications"].dump().c_str());

    int txn = 0;
    auto measure = [&] {
        std::vector<double> ms;
        Figures f;
        for (int i = 0; i < syncs; ++i) {
            server.request("PUT",
                           "/_matrix/client/v3/rooms/" + encode_segment(room_id) + "/send/m.room.message/b" +
                               std::to_string(++txn),
                           json{{"msgtype", "m.text"}, {"body", "one more"}}, alice.access_token);
            QElapsedTimer t;
            t.start();
            json body = server
                            .request("GET", "/_matrix/client/v3/sync?timeout=0&since=" + encode_segment(since), nullptr,
                                     bob.access_token)
                            .body;
            ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
            since = body.value("next_batch", since);
            f.last_counts = body["rooms"]["join"][room_id]["unread_notifications"];
        }
        if (ms.empty()) return f;
        std::sort(ms.begin(), ms.end());
        f.median_ms = ms[ms.size() / 2];
        f.max_ms = ms.back();
        return f;
    };
    const Figures unread = measure();
    // Read to the end: the same room, nothing unread before each new message.
    const json last = server
                          .request("GET",
                                   "/_matrix/client/v3/rooms/" + encode_segment(room_id) + "/messages?dir=b&limit=1",
                                   nullptr, bob.access_token)
                          .body;
    const std::string last_id = last["chunk"][0].value("event_id", "");
    server.request("POST",
                   "/_matrix/client/v3/rooms/" + encode_segment(room_id) + "/receipt/m.read/" + encode_segment(last_id),
                   json::object(), bob.access_token);
    (void)server.request("GET", "/_matrix/client/v3/sync?timeout=0&since=" + encode_segment(since), nullptr,
                         bob.access_token);
    const Figures read = measure();
    std::printf("messages=%d syncs=%d\n", messages, syncs);
    std::printf("sync_ms_unread_median=%.2f sync_ms_unread_max=%.2f counts=%s\n", unread.median_ms, unread.max_ms,
                unread.last_counts.dump().c_str());
    std::printf("sync_ms_read_median=%.2f sync_ms_read_max=%.2f counts=%s\n", read.median_ms, read.max_ms,
                read.last_counts.dump().c_str());
    return 0;
}
