// The sync service against a hostile or failing server: malformed data, server errors, rate
// limits, a failing store, refused positions and stop/start races. Every case must end with the
// service in a state that says what happened, stop() returning promptly and the store matching
// what the client shows.
#include <sqlite3.h>

#include <algorithm>

#include <qcoro/qcorotimer.h>

#include "matrix/client/room.h"
#include "matrix/client/sync_test_support.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/store/state_store.h"

namespace {

using kivo::test::answer;
using kivo::test::event;
using kivo::test::joined;
using kivo::test::member;
using kivo::test::raw_answer;
using kivo::test::ScriptedAnswer;
using kivo::test::ScriptedHomeserver;
using kivo::test::state_event;
using kivo::test::wait_until;
using json = nlohmann::ordered_json;
using mx::SyncServiceStateKind;

constexpr const char* kRoom = "!room:scripted";
constexpr const char* kSync = ScriptedHomeserver::kSync;

const mx::RoomId& room_id() {
    static const mx::RoomId id = *mx::RoomId::parse(kRoom);
    return id;
}

bool holds_event(const std::shared_ptr<mx::Client>& client, const std::string& event_id) {
    auto room = client->get_room(room_id());
    if (!room) return false;
    const auto& recent = room->data().recent;
    return std::any_of(recent.begin(), recent.end(),
                       [&](const json& e) { return mx::get_string(e, "event_id") == event_id; });
}

json message(const std::string& id, const std::string& body) {
    return event("m.room.message", id, {{"msgtype", "m.text"}, {"body", body}});
}

json http_error(int status, const std::string& errcode) {
    return json{{"errcode", errcode}, {"error", "scripted failure"}};
}

class SyncFailures : public kivo::test::ScriptedSync {};

// A wrongly typed field (here an `unsigned` that is a string, later redacted) and malformed rooms
// are dropped; the rest of the answer applies, the token is saved and the loop goes on.
TEST_F(SyncFailures, MalformedDataIsDroppedAndTheLoopGoesOn) {
    json bad_unsigned = message("$m1", "soon redacted");
    bad_unsigned["unsigned"] = "not an object";
    json first = joined("s1", kRoom,
                        json::array({bad_unsigned, event("m.room.redaction", "$r1", {{"redacts", "$m1"}}),
                                     message("$m2", "kept"), json{{"type", 7}, {"event_id", "$bad"}}}),
                        json::array({state_event("m.room.name", "", "$n1", {{"name", "Hostile"}}), "not an event"}));
    first["rooms"]["join"]["!other:scripted"] = "not a room";
    first["rooms"]["join"]["no room id"] = json::object();
    first["rooms"]["leave"] = json::array();
    first["account_data"] = {{"events", json::array({json{{"type", "m.direct"}, {"content", "wrong"}}})}};
    server_->queue_sync(first);

    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    auto started = QCoro::waitFor(sync->start());
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);
    EXPECT_EQ(client->sync_token(), "s1");
    ASSERT_TRUE(holds_event(client, "$m2"));
    EXPECT_EQ(client->get_room(room_id())->display_name(), "Hostile");
    const json& redacted = client->get_room(room_id())->data().recent.front();
    EXPECT_TRUE(redacted["content"].empty());
    EXPECT_EQ(redacted["unsigned"]["redacted_because"]["event_id"], "$r1");

    // A stored event redacted later is stored again, redacted.
    server_->queue_sync(joined(
        "s2", kRoom, json::array({message("$m3", "later"), event("m.room.redaction", "$r2", {{"redacts", "$m2"}})})));
    ASSERT_TRUE(wait_until([&] { return holds_event(client, "$m3"); }));
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);
    close(sync, client);

    auto again = open_client();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sync_token(), "s2");
    EXPECT_TRUE(holds_event(again, "$m3"));
    const auto& kept = again->get_room(room_id())->data().recent;
    ASSERT_EQ(kept.size(), 5u);  // $m1 $r1 $m2 $m3 $r2
    EXPECT_EQ(kept[0]["unsigned"]["redacted_because"]["event_id"], "$r1");
    EXPECT_EQ(kept[2]["unsigned"]["redacted_because"]["event_id"], "$r2");
    EXPECT_TRUE(kept[2]["content"].empty());
    QCoro::waitFor(again->shutdown());
}

// Server errors and rate limits at the first sync and later: passing trouble is waited out, three
// server errors in a row are an error, at start and in the loop alike.
TEST_F(SyncFailures, ServerErrorsAndRateLimitsAtTheFirstSyncAndLater) {
    struct Case {
        const char* name;
        std::vector<ScriptedAnswer> failures;
        bool recovers;
    };
    const std::vector<Case> cases = {
        {"one 500", {answer(500, http_error(500, "M_UNKNOWN"))}, true},
        {"two 500s", {answer(500, http_error(500, "M_UNKNOWN")), answer(500, http_error(500, "M_UNKNOWN"))}, true},
        {"a 429", {answer(429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"error", "slow"}, {"retry_after_ms", 30}})}, true},
        {"a 503", {answer(503, http_error(503, "M_UNKNOWN"))}, true},
        {"three 500s",
         {answer(500, http_error(500, "M_UNKNOWN")), answer(500, http_error(500, "M_UNKNOWN")),
          answer(500, http_error(500, "M_UNKNOWN"))},
         false},
        {"a malformed answer", {raw_answer("{\"next_batch\": 12")}, true},
        {"a 403", {answer(403, http_error(403, "M_FORBIDDEN"))}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        for (bool later : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (later ? " later" : " at the first sync"));
            const std::string store = "store-" + std::to_string(n++);
            auto client = open_client(store);
            ASSERT_TRUE(client);
            auto sync = mx::SyncService::build(client, fast_options());
            if (later) {
                server_->queue_sync(joined("s1", kRoom, json::array({message("$a", "first")})));
                ASSERT_TRUE(QCoro::waitFor(sync->start()));
                ASSERT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);
            }
            for (const auto& f : c.failures) server_->queue(kSync, f);
            server_->queue_sync(joined("s2", kRoom, json::array({message("$b", "after")})));
            if (!later) {
                auto started = QCoro::waitFor(sync->start());
                EXPECT_EQ(started.has_value(), c.recovers) << (started ? "" : started.error().display());
            }
            if (c.recovers) {
                ASSERT_TRUE(wait_until([&] { return client->sync_token() == "s2"; }));
                EXPECT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Running; }));
            } else {
                ASSERT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Error; }));
                EXPECT_NE(client->sync_token(), "s2");
            }
            close(sync, client);
            reset_server();
        }
    }
}

// stop() during a long rate-limit wait ends the wait at once, at the first sync and in the loop.
TEST_F(SyncFailures, StopDuringARateLimitWaitReturnsAtOnce) {
    const ScriptedAnswer limited = answer(
        429, {{"errcode", "M_LIMIT_EXCEEDED"}, {"error", "slow"}, {"retry_after_ms", 60000}});
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "in the loop" : "at the first sync");
        auto client = open_client(later ? "later" : "first");
        ASSERT_TRUE(client);
        auto sync = mx::SyncService::build(client, fast_options());
        if (later) {
            server_->queue_sync(joined("s1", kRoom, json::array()));
            ASSERT_TRUE(QCoro::waitFor(sync->start()));
        }
        if (later) {
            ASSERT_TRUE(wait_until([&] { return server_->count(kSync) >= 2; }));  // in the long-poll
        }
        server_->queue(kSync, limited);
        std::optional<QCoro::Task<kivo::Result<void>>> starting;
        if (!later) starting.emplace(sync->start());
        ASSERT_TRUE(wait_until([&] { return server_->queued(kSync) == 0; }));
        wait_until([] { return false; }, 100);  // the 429 reaches the client

        auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(QCoro::waitFor(sync->stop()));
        if (starting) {
            EXPECT_TRUE(QCoro::waitFor(std::move(*starting)));
        }
        auto waited = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(waited, std::chrono::seconds(20));  // far below the 60 s the server asked for
        EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Terminated);
        QCoro::waitFor(client->shutdown());
    }
}

// start() while a stop() is still winding down: the service runs afterwards, it does not report
// Ok and then sit idle.
TEST_F(SyncFailures, StartWhileAStopIsPendingRunsAgain) {
    auto client = open_client();
    ASSERT_TRUE(client);
    // Processing of a response can be held, so a stop() stays pending while it waits for it.
    bool hold = false;
    bool held = false;
    client->set_crypto_handler([&](const mx::SyncCryptoInput&) -> QCoro::Task<kivo::Result<void>> {
        while (hold) {
            held = true;
            co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        }
        held = false;
        co_return kivo::Result<void>{};
    });
    auto sync = mx::SyncService::build(client, fast_options());
    server_->queue_sync(joined("s1", kRoom, json::array()));
    ASSERT_TRUE(QCoro::waitFor(sync->start()));

    hold = true;
    server_->queue_sync(joined("s2", kRoom, json::array({message("$during", "being applied")})));
    ASSERT_TRUE(wait_until([&] { return held; }));
    auto stopping = sync->stop();
    auto restarting = sync->start();
    hold = false;
    auto started = QCoro::waitFor(std::move(restarting));
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_TRUE(QCoro::waitFor(std::move(stopping)));
    EXPECT_TRUE(holds_event(client, "$during"));
    server_->queue_sync(joined("s3", kRoom, json::array({message("$after", "after the restart")})));
    EXPECT_TRUE(wait_until([&] { return holds_event(client, "$after"); }));
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);

    // And the other way round: a stop() right behind a start() wins.
    auto again = sync->start();
    EXPECT_TRUE(QCoro::waitFor(sync->stop()));
    EXPECT_TRUE(QCoro::waitFor(std::move(again)));
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Terminated);
    QCoro::waitFor(client->shutdown());
}

// A refresh that fails on the way (503) keeps the session; only a refused refresh token ends it.
TEST_F(SyncFailures, OnlyARefusedRefreshEndsTheSession) {
    struct Case {
        const char* name;
        ScriptedAnswer refresh;
        mx::SessionState session;
    };
    const std::vector<Case> cases = {
        {"refresh answers 503, then works", answer(503, http_error(503, "M_UNKNOWN")), mx::SessionState::Valid},
        {"refresh token refused", answer(401, http_error(401, "M_UNKNOWN_TOKEN")), mx::SessionState::LoggedOut},
    };
    const ScriptedAnswer expired = answer(
        401, {{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "expired"}, {"soft_logout", false}});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = open_client("store-" + std::to_string(n++), true);
        ASSERT_TRUE(client);
        std::optional<std::string> renewed;
        client->on_session_tokens_changed([&](const mx::Session& s) { renewed = std::string(s.access_token.view()); });
        server_->queue(kSync, expired);
        server_->queue(kSync, expired);
        server_->queue("/_matrix/client/v3/refresh", c.refresh);
        server_->queue_sync(joined("s1", kRoom, json::array()));
        auto sync = mx::SyncService::build(client, fast_options());
        (void)QCoro::waitFor(sync->start());  // a refused token fails it; the state below tells
        if (c.session == mx::SessionState::Valid) {
            ASSERT_TRUE(wait_until([&] { return client->sync_token() == "s1"; }));
            EXPECT_EQ(renewed, "token-2");
            EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);
        } else {
            ASSERT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Error; }));
        }
        EXPECT_EQ(client->session_state().get(), c.session);
        EXPECT_TRUE(QCoro::waitFor(sync->stop()));
        QCoro::waitFor(client->shutdown());
        reset_server();
    }
}

// A /members answer that left the server before sync delivered newer membership must not
// overwrite it, in memory or on disk.
TEST_F(SyncFailures, AnOlderMembersAnswerDoesNotOverwriteNewerMembership) {
    const std::string bob = "@bob:scripted";
    json first = joined("s1", kRoom, json::array({message("$m1", "hello")}),
                        json::array({state_event("m.room.create", "", "$c", json::object(), ScriptedHomeserver::kUser),
                                     member(ScriptedHomeserver::kUser, "join", "$j1")}));
    first["rooms"]["join"][kRoom]["summary"] = {{"m.joined_member_count", 2}, {"m.invited_member_count", 0}};
    server_->queue_sync(first);
    server_->queue(
        "/_matrix/client/v3/rooms/",
        kivo::test::held_answer(
            {{"chunk", json::array({member(ScriptedHomeserver::kUser, "join", "$j1"), member(bob, "join", "$j2")})}}));

    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    auto room = client->get_room(room_id());
    ASSERT_TRUE(room);
    auto fetching = room->members(mx::MembershipFilter::All);
    ASSERT_TRUE(wait_until([&] { return server_->count("/_matrix/client/v3/rooms/") == 1; }));
    const auto asked = server_->requests();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                            [](const std::string& r) { return r.find("/members?at=s1") != std::string::npos; }));

    // Bob leaves; sync delivers it while the older answer is still on the way.
    server_->queue_sync(joined("s2", kRoom, json::array({member(bob, "leave", "$l2")})));
    ASSERT_TRUE(wait_until([&] { return client->sync_token() == "s2"; }));
    server_->release();
    auto members = QCoro::waitFor(std::move(fetching));
    ASSERT_TRUE(members) << members.error().display();
    auto is_bob = [&](const mx::RoomMember& m) { return m.user_id == bob; };
    auto found = std::find_if(members->begin(), members->end(), is_bob);
    ASSERT_NE(found, members->end());
    EXPECT_EQ(found->membership, mx::Membership::Leave);
    close(sync, client);

    auto again = open_client();
    ASSERT_TRUE(again);
    const json* saved = again->get_room(room_id())->data().state_content("m.room.member", bob);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["membership"], "leave");
    QCoro::waitFor(again->shutdown());
}

// A store write that fails mid-sync: the service reports it, the client shows what the store
// holds, and a restart applies the same answer again.
TEST_F(SyncFailures, AFailingStoreWriteLeavesMemoryEqualToDisk) {
    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    server_->queue_sync(joined("s1", kRoom, json::array({message("$m1", "saved")})));
    ASSERT_TRUE(QCoro::waitFor(sync->start()));

    // Another connection makes every room write fail, as a full disk or a broken file would.
    sqlite3* raw = nullptr;
    const auto db = folder() / mx::store::StateStore::kFileName;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    auto exec = [&](const char* sql) {
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    };
    exec("CREATE TRIGGER broken BEFORE INSERT ON rooms BEGIN SELECT RAISE(ABORT, 'disk trouble'); END");
    json second = joined(
        "s2", kRoom,
        json::array({message("$m2", "not saved"), state_event("m.room.name", "", "$n2", {{"name", "Unsaved"}})}));
    second["rooms"]["join"]["!new:scripted"] = joined(
        "s2", "!new:scripted", json::array({message("$x", "x")}))["rooms"]["join"]["!new:scripted"];
    server_->queue_sync(second);
    ASSERT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Error; }));
    EXPECT_EQ(mx::kind_of(*sync->state().get().error), mx::ErrorKind::Store);
    EXPECT_EQ(client->sync_token(), "s1");
    EXPECT_FALSE(holds_event(client, "$m2"));
    EXPECT_NE(client->get_room(room_id())->display_name(), "Unsaved");
    EXPECT_FALSE(client->get_room(*mx::RoomId::parse("!new:scripted")));

    exec("DROP TRIGGER broken");
    sqlite3_close(raw);
    server_->queue_sync(second);  // the server answers the same position the same way
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    EXPECT_TRUE(holds_event(client, "$m2"));
    EXPECT_TRUE(client->get_room(*mx::RoomId::parse("!new:scripted")));
    close(sync, client);
    auto again = open_client();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sync_token(), "s2");
    EXPECT_TRUE(holds_event(again, "$m2"));
    QCoro::waitFor(again->shutdown());
}

// A sync answer is the account's own data and may be far larger than any other answer: one whose
// tree is more than the fixed bound of other answers, but within its own multiple of its text, is
// taken whole. One whose text parses into many times its size is refused with the parse error;
// once, the loop goes on and the next answer brings everything; three in a row are an error, and
// the next start takes the server's answer again.
TEST_F(SyncFailures, ALargeAnswerIsTakenAndOneBeyondItsBudgetIsRefused) {
    // Bookmarks of a large account: 600,000 small objects, about 30 MiB of text.
    std::string honest =
        R"({"next_batch":"s1","account_data":{"events":[{"type":"org.example.bookmarks","content":{"items":[)";
    for (int i = 0; i < 600000; ++i) {
        if (i > 0) honest += ',';
        honest += R"({"room_id":"!room)" + std::to_string(i) + R"(:scripted","ts":1700000000000})";
    }
    honest += R"(]}}]},"rooms":{"join":{")" + std::string(kRoom) + R"(":{"timeline":{"limited":false,"events":[)" +
              message("$big", "after the bookmarks").dump() + "]}}}}}";
    ASSERT_FALSE(mx::parse_json(honest)) << "beyond the bound of other answers";

    // Empty lists: three bytes of text each, many times that once parsed.
    auto hostile = [](const std::string& batch) {
        std::string text = R"({"next_batch":")" + batch + R"(","rooms":{"join":{")" + std::string(kRoom) +
                           R"(":{"timeline":{"limited":false,"events":[)" + message("$bomb", "never shown").dump() +
                           R"(]}}}},"account_data":{"events":[{"type":"org.example.x","content":{"x":[)";
        for (int i = 0; i < 500000; ++i) text += i > 0 ? ",[]" : "[]";
        return raw_answer(text + "]}}]}}");
    };

    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    server_->queue(kSync, raw_answer(std::move(honest)));
    auto started = QCoro::waitFor(sync->start());
    ASSERT_TRUE(started) << started.error().display();
    ASSERT_EQ(sync->state().get().kind, SyncServiceStateKind::Running)
        << (sync->state().get().error ? sync->state().get().error->display() : "");
    EXPECT_EQ(client->sync_token(), "s1");
    EXPECT_TRUE(holds_event(client, "$big"));  // the bookmarks are counted after the restart

    // Once: the loop goes on, and the next answer applies.
    server_->queue(kSync, hostile("s2"));
    server_->queue_sync(joined("s3", kRoom, json::array({message("$after", "after the refused answer")})));
    ASSERT_TRUE(wait_until([&] { return holds_event(client, "$after"); }));
    EXPECT_EQ(client->sync_token(), "s3");
    EXPECT_FALSE(holds_event(client, "$bomb"));
    EXPECT_FALSE(client->account_data("org.example.x"));
    EXPECT_EQ(sync->state().get().kind, SyncServiceStateKind::Running);

    // Three in a row: an error that says what was wrong; a start then takes the next answer.
    for (int i = 0; i < 3; ++i) server_->queue(kSync, hostile("s4"));
    ASSERT_TRUE(wait_until([&] { return sync->state().get().kind == SyncServiceStateKind::Error; }));
    const std::string why = sync->state().get().error->display();
    EXPECT_NE(why.find("JSON too large once parsed"), std::string::npos) << why;
    EXPECT_EQ(client->sync_token(), "s3");
    server_->queue_sync(joined("s5", kRoom, json::array({message("$again", "after the errors")})));
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    EXPECT_TRUE(wait_until([&] { return holds_event(client, "$again"); }));
    EXPECT_FALSE(holds_event(client, "$bomb"));
    close(sync, client);

    auto again = open_client();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->sync_token(), "s5");
    EXPECT_TRUE(holds_event(again, "$again"));
    auto bookmarks = again->account_data("org.example.bookmarks");
    ASSERT_TRUE(bookmarks);
    EXPECT_EQ((*bookmarks)["items"].size(), 600000u);
    QCoro::waitFor(again->shutdown());
}

// A server that forgot our filter gets a new one; one that refuses our position gets a fresh
// sync, and the stored rooms stay.
TEST_F(SyncFailures, AForgottenFilterOrRefusedPositionIsRecovered) {
    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    server_->queue_sync(joined("s1", kRoom, json::array({message("$m1", "kept")})));
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    close(sync, client);

    struct Case {
        const char* name;
        int refusals;
        bool fresh;  // the recovering request goes without `since`
    };
    const std::vector<Case> cases = {{"filter forgotten", 1, false}, {"position refused", 2, true}};
    std::string batch = "s1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_server();  // the closed client's long-poll may still wait there
        client = open_client();
        ASSERT_TRUE(client);
        const int filters_before = server_->count("/_matrix/client/v3/user/");
        // A forgotten filter, then a refused position.
        server_->queue(kSync, answer(404, http_error(404, "M_NOT_FOUND")));
        if (c.refusals > 1) server_->queue(kSync, answer(400, http_error(400, "M_INVALID_PARAM")));
        batch += "x";
        server_->queue_sync(json{{"next_batch", batch}});
        sync = mx::SyncService::build(client, fast_options());
        auto started = QCoro::waitFor(sync->start());
        ASSERT_TRUE(started) << started.error().display();
        EXPECT_EQ(client->sync_token(), batch);
        EXPECT_EQ(server_->count("/_matrix/client/v3/user/"), filters_before + 1);  // a new filter
        auto log = server_->requests();
        // The recovering request, not the loop's next long-poll from the new position, which may
        // already be on its way.
        auto last_sync = std::find_if(log.rbegin(), log.rend(), [&](const std::string& r) {
            return r.find(" /_matrix/client/v3/sync") != std::string::npos &&
                   r.find("since=" + batch) == std::string::npos;
        });
        ASSERT_NE(last_sync, log.rend());
        EXPECT_EQ(last_sync->find("since=") == std::string::npos, c.fresh) << *last_sync;
        EXPECT_TRUE(holds_event(client, "$m1"));
        close(sync, client);
    }
}

// Shutting the client down ends a sync loop that waits out a long back-off at once: nothing of
// the session lingers for the rest of the wait.
TEST_F(SyncFailures, ShutdownEndsALoopWaitingOutABackOff) {
    auto client = open_client();
    ASSERT_TRUE(client);
    auto options = fast_options();
    options.offline_retry_first = std::chrono::milliseconds(60000);
    options.offline_retry_max = std::chrono::milliseconds(60000);
    auto sync = mx::SyncService::build(client, options);
    server_->queue(kSync, answer(503, http_error(503, "M_UNKNOWN")));
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    ASSERT_EQ(sync->state().get().kind, SyncServiceStateKind::Offline);
    std::weak_ptr<mx::SyncService> loop = sync;
    sync.reset();  // only the waiting loop holds the service now
    ASSERT_FALSE(loop.expired());
    QCoro::waitFor(client->shutdown());
    EXPECT_TRUE(wait_until([&] { return loop.expired(); }, 20000));  // far below the 60 s back-off
}

// After shutdown nothing reaches the network.
TEST_F(SyncFailures, NoRequestAfterShutdown) {
    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    server_->queue_sync(joined("s1", kRoom, json::array()));
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    auto room = client->get_room(room_id());
    ASSERT_TRUE(room);
    close(sync, client);
    const int seen = static_cast<int>(server_->requests().size());
    auto after = QCoro::waitFor(room->fetch_full_state());
    ASSERT_FALSE(after);
    EXPECT_EQ(mx::kind_of(after.error()), mx::ErrorKind::Cancelled);
    EXPECT_EQ(static_cast<int>(server_->requests().size()), seen);
}

}  // namespace
