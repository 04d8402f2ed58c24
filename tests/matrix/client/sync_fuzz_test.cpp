// Structured fuzzing of sync processing. Real answers are recorded from tools/homeserver, then
// mutated (a field of another JSON type, a dropped field, huge numbers and strings, deep nesting,
// duplicated events and rooms) and fed to a real client with a sealed store through a scripted
// server. After every round the service must still run, and at every checkpoint stop promptly and
// find its store again.
//
// Short run: part of the normal tests. Long run (any seed):
//   KIVO_SYNC_FUZZ_ROUNDS=20000 KIVO_SYNC_FUZZ_SEED=7 build/tests/matrix/client/mx_sync_fuzz_tests
#include <algorithm>
#include <cstdlib>
#include <random>

#include "matrix/client/room.h"
#include "matrix/client/sync_test_support.h"
#include "matrix/core/error.h"
#include "support/test_homeserver.h"

namespace {

using kivo::test::TestHomeserver;
using kivo::test::wait_until;
using json = nlohmann::ordered_json;
using mx::SyncServiceStateKind;

// An unset or empty variable gives the fallback. Text without leading digits gives 0 instead,
// because that is what strtoull returns for it.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtoull(v, nullptr, 10);
}

// A small life of a room as the server tells it: initial sync, then incremental answers.
std::vector<json> recorded_answers() {
    TestHomeserver hs;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // here and the empty list then trips the size check in the test.
    if (!hs.start()) {
        ADD_FAILURE() << hs.error();
        return {};
    }
    auto alice = hs.register_user("alice", "pw");
    auto bob = hs.register_user("bob", "pw");
    auto path = [](const std::string& room, const std::string& rest) {
        return "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(room) + rest;
    };
    auto create = [&](const kivo::test::RegisteredUser& who, json body) {
        return hs.request("POST", "/_matrix/client/v3/createRoom", body, who.access_token).body.value("room_id", "");
    };
    // One counter serves every send, since a Matrix server takes a repeated transaction id from
    // the same device as a resend and answers with the old event.
    int txn = 0;
    auto send = [&](const kivo::test::RegisteredUser& who, const std::string& room, json content,
                    const std::string& type = "m.room.message") {
        return hs.request("PUT", path(room, "/send/" + type + "/t" + std::to_string(++txn)), content, who.access_token)
            .body.value("event_id", "");
    };
    std::vector<json> answers;
    std::string since;
    auto sync = [&] {
        // Without a token the first call is an initial sync. Later calls pass the previous
        // next_batch, so they return only what happened in between.
        std::string query = "/_matrix/client/v3/sync?timeout=0" + (since.empty() ? "" : "&since=" + since);
        json body = hs.request("GET", query, nullptr, alice.access_token).body;
        // The token must be read before the body is moved into the list.
        since = body.value("next_batch", "");
        answers.push_back(std::move(body));
    };

    std::string room = create(alice, {{"name", "Fuzz"}, {"topic", "t"}, {"invite", {bob.user_id}}});
    hs.request("POST", "/_matrix/client/v3/join/" + kivo::test::encode_segment(room), json::object(), bob.access_token);
    std::string first = send(bob, room, {{"msgtype", "m.text"}, {"body", "hello"}});
    // Global account data has to be set before the first sync so that one of the answers holds
    // account_data.events, which the test insists on.
    hs.request("PUT", "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice.user_id) + "/account_data/m.direct",
               {{bob.user_id, {room}}}, alice.access_token);
    // This becomes answers[0], the one the test also queues unchanged after opening a client.
    sync();
    // The edit, reaction, redaction and receipt all point at the event of the first answer, so the
    // second answer refers back to something the client was given earlier.
    send(alice, room,
         {{"msgtype", "m.text"},
          {"body", "edit"},
          {"m.new_content", {{"msgtype", "m.text"}, {"body", "edited"}}},
          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", first}}}});
    send(bob, room, {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", first}, {"key", "👍"}}}},
         "m.reaction");
    hs.request("PUT", path(room, "/redact/" + kivo::test::encode_segment(first) + "/r1"), json::object(),
               bob.access_token);
    hs.request("POST", path(room, "/receipt/m.read/" + kivo::test::encode_segment(first)), json::object(),
               alice.access_token);
    hs.request("PUT", path(room, "/typing/" + kivo::test::encode_segment(bob.user_id)),
               {{"typing", true}, {"timeout", 30000}}, bob.access_token);
    hs.request("PUT", path(room, "/state/m.room.name/"), {{"name", "Renamed"}}, alice.access_token);
    // Encryption input: a to-device message and a device-list change.
    hs.request("PUT", "/_matrix/client/v3/sendToDevice/m.room_key_request/d1",
               {{"messages", {{alice.user_id, {{alice.device_id, {{"action", "request"}, {"request_id", "r1"}}}}}}}},
               bob.access_token);
    // Bob shares a room with Alice, so his new device keys put him into her device_lists.changed.
    hs.request("POST", "/_matrix/client/v3/keys/upload",
               {{"device_keys",
                 {{"user_id", bob.user_id},
                  {"device_id", bob.device_id},
                  {"algorithms", {"m.olm.v1.curve25519-aes-sha2"}},
                  {"keys", {{"curve25519:" + bob.device_id, "abc"}, {"ed25519:" + bob.device_id, "def"}}},
                  {"signatures", json::object()}}}},
               bob.access_token);
    sync();
    // Alice does not answer this invite, so the room stays under rooms.invite in the third answer.
    std::string invite = create(bob, {{"name", "Bob's"}, {"invite", {alice.user_id}}});
    std::string gone = create(alice, {{"name", "Gone"}});
    sync();
    // The room was reported as joined by the sync above and is left only now, so the fourth answer
    // moves a known room to rooms.leave.
    hs.request("POST", path(gone, "/leave"), json::object(), alice.access_token);
    // Three sends came before, so these use transaction ids t4 to t28.
    for (int i = 0; i < 25; ++i) send(bob, room, {{"msgtype", "m.text"}, {"body", "filler " + std::to_string(i)}});
    sync();
    (void)invite;
    return answers;
}

// The generator is seeded once and moves on with every draw, so a round's mutation depends on all
// rounds before it. To repeat a failure in round 57, run the same seed from round 0.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // The answer is taken by value, which leaves the recorded one intact for later rounds. One to
    // four changes are stacked, and a later one may hit a value an earlier one put in.
    json mutate(json answer) {
        const int count = 1 + pick(4);
        for (int i = 0; i < count; ++i) mutate_once(answer);
        return answer;
    }

private:
    // These pointers lead into the live tree and may dangle once a container grows or loses an
    // element. Each list of nodes therefore serves a single change. Only the root has a null
    // parent.
    struct Node {
        json* value;
        json* parent;
        std::string key;  // object member name; empty for array elements
        std::size_t index = 0;
    };

    // Gives 0 to n - 1, and n must be above zero. A plain remainder is used because standard
    // distributions may differ between libraries, while mt19937_64 gives the same numbers
    // everywhere.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

    // Lists a value before its children, so the root is in the list even for a scalar answer and
    // the pick in mutate_once has at least one node.
    void collect(json& j, json* parent, std::string key, std::size_t index, std::vector<Node>& out) {
        out.push_back({&j, parent, key, index});
        if (j.is_object()) {
            for (auto& [k, v] : j.items()) collect(v, &j, k, 0, out);
        } else if (j.is_array()) {
            for (std::size_t i = 0; i < j.size(); ++i) collect(j[i], &j, "", i, out);
        }
    }

    // Wraps from the inside out, alternating objects and arrays: depth 2 gives [{"n":"bottom"}].
    json nested(int depth) {
        json v = "bottom";
        for (int i = 0; i < depth; ++i) v = (i % 2) ? json::array({v}) : json{{"n", v}};
        return v;
    }

    json other_value() {
        switch (pick(12)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            case 2: return -1;
            // This does not fit a signed 64-bit integer; a reader that converts it without
            // checking gets -1.
            case 3: return std::numeric_limits<std::uint64_t>::max();
            case 4: return std::numeric_limits<std::int64_t>::min();
            // Beyond the range of the built-in integer types, so an unchecked cast to one is
            // undefined behaviour.
            case 5: return 1e308;
            case 6: return "";
            case 7: return std::string(70000, 'x');
            case 8: return json::array();
            case 9: return json::object();
            case 10: return nested(pick(2) ? 30 : 80);
            default: return "$not:an-id";
        }
    }

    void mutate_once(json& root) {
        std::vector<Node> nodes;
        collect(root, nullptr, "", 0, nodes);
        Node& n = nodes[static_cast<std::size_t>(pick(static_cast<int>(nodes.size())))];
        switch (pick(4)) {
            case 0:  // another type or an extreme value
                *n.value = other_value();
                break;
            case 1:  // gone
                // The root has no container to be removed from, so this draw changes nothing.
                if (!n.parent) break;
                if (n.parent->is_object()) n.parent->erase(n.key);
                else n.parent->erase(n.index);
                break;
            case 2:  // twice: duplicate events and ids
                // The copy goes to the end, not beside the original: picking a in [a, b] gives [a,
                // b, a].
                if (n.parent && n.parent->is_array()) {
                    // Growing the array may move its elements, including the one n.value points
                    // to, so the copy is made first.
                    json copy = *n.value;
                    n.parent->push_back(std::move(copy));
                } else if (n.value->is_array() && !n.value->empty()) {
                    // For an array that is not itself an array element, the first entry is
                    // repeated inside it.
                    json copy = (*n.value)[0];
                    n.value->push_back(std::move(copy));
                }
                break;
            default:  // a joined room also listed as left, invited or knocked
                // The picked node plays no part here. Without a non-empty rooms.join the answer
                // stays as it is.
                if (const json* join = mx::find_path(root, "rooms.join"); join && join->is_object() && !join->empty()) {
                    static const char* kinds[] = {"leave", "invite", "knock"};
                    // Copies first: ordered objects move their members when they grow.
                    const std::string id = join->begin().key();
                    json room = join->begin().value();
                    // Indexing adds a missing section as null, which may move the members of
                    // rooms, so join must not be used from here on.
                    json& section = root["rooms"][kinds[pick(3)]];
                    // A null section turns into an object on this write. An earlier mutation may
                    // have left a string or number there, and indexing that by name would throw.
                    if (section.is_object() || section.is_null()) section[id] = std::move(room);
                }
                break;
        }
    }

    std::mt19937_64 rng_;
};

class SyncFuzz : public kivo::test::ScriptedSync {};

TEST_F(SyncFuzz, MutatedRealAnswersNeverStopTheService) {
    const std::uint64_t seed = env_number("KIVO_SYNC_FUZZ_SEED", 20261217);
    const std::uint64_t rounds = env_number("KIVO_SYNC_FUZZ_ROUNDS", 120);
    // With the default 120 rounds, clients are opened at rounds 0, 40 and 80, and once more after
    // the loop.
    constexpr std::uint64_t kCheckpoint = 40;
    RecordProperty("seed", std::to_string(seed));
    const auto answers = recorded_answers();
    // Also ends the test when recording failed; the remainder by answers.size() below needs a
    // non-empty list.
    ASSERT_EQ(answers.size(), 4u);
    // The scenario reaches every part of processing, encryption input included.
    for (const char* part : {"rooms.join", "rooms.invite", "rooms.leave", "to_device.events", "device_lists.changed",
                             "account_data.events"}) {
        // One answer with a non-empty part is enough. If none had it, the rounds would pass
        // without touching that part of processing.
        bool present = std::any_of(answers.begin(), answers.end(), [&](const json& a) {
            const json* p = mx::find_path(a, part);
            return p && !p->empty();
        });
        EXPECT_TRUE(present) << part;
    }

    Mutator mutator(seed);
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    for (std::uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
        if (round % kCheckpoint == 0) {
            if (sync) {
                auto asked = std::chrono::steady_clock::now();
                EXPECT_TRUE(QCoro::waitFor(sync->stop()));
                EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "stop was slow";
            }
            // The service stops first, then the client shuts down, and only then does a new client
            // open the same store folder.
            if (client) QCoro::waitFor(client->shutdown());
            sync.reset();
            client.reset();
            reset_server();
            client = open_client();  // the store written so far opens again
            ASSERT_TRUE(client);
            sync = mx::SyncService::build(client, fast_options());
            // Queued before the start so that the first request finds an answer. From the second
            // checkpoint on, this initial answer meets a store that already holds data.
            server_->queue_sync(answers[0]);
            auto started = QCoro::waitFor(sync->start());
            ASSERT_TRUE(started) << started.error().display();
        }
        // Answers take turns: round 5 mutates answers[1].
        server_->queue_sync(mutator.mutate(answers[round % answers.size()]));
        const std::string marker = "m" + std::to_string(round);
        // The mutated answer may have lost its next_batch, so a plain one follows it. Once the
        // client holds this round's marker, it has got past the mutated answer.
        server_->queue_sync(json{{"next_batch", marker}});
        bool reached = wait_until([&] {
            // An Error state ends the wait at once, and the check below then reports its cause
            // instead of a stall.
            auto kind = sync->state().get().kind;
            return client->sync_token() == marker || kind == SyncServiceStateKind::Error;
        });
        ASSERT_TRUE(reached) << "the service stalled";
        ASSERT_NE(sync->state().get().kind, SyncServiceStateKind::Error) << sync->state().get().error->display();
        // Token and state need not change at the same moment, so Running is waited for, not read
        // once.
        ASSERT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Running; }));
    }
    if (sync) (void)QCoro::waitFor(sync->stop());
    if (client) QCoro::waitFor(client->shutdown());
    client = open_client();
    ASSERT_TRUE(client);
    // No sync service runs on this client, so the token has to come from the store. After 120
    // rounds it is m119.
    EXPECT_EQ(client->sync_token(), "m" + std::to_string(rounds - 1));
    QCoro::waitFor(client->shutdown());
}

}  // namespace
