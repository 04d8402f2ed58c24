// Timelines of a real client fed with sync responses by hand; a stub server answers the few
// requests a timeline makes (/versions, /messages, /event). The event cache is in memory here
// and in a store folder where persistence is the point.
#include <httplib.h>

#include <QCoreApplication>

#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/event_cache.h"
#include "matrix/client/timeline.h"
#include "matrix/core/json.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"

namespace {

using json = nlohmann::ordered_json;
using namespace mx;

constexpr const char* kRoom = "!room:localhost";
// This is the user whose session client() restores, so events from this sender are the account's
// own and can be matched with its local echoes. The other users exist just as senders and member
// events.
constexpr const char* kMe = "@me:localhost";
constexpr const char* kAlice = "@alice:localhost";
constexpr const char* kBob = "@bob:localhost";
constexpr const char* kCarol = "@carol:localhost";

// Builds one text message in the shape shared by sync, /messages, /context and /event. The
// timestamp is in milliseconds since the epoch, so the small values used here (1000, 3000, 9000)
// fall seconds apart on one day; a test that wants a new day divider adds whole days of
// 86,400,000.
json message(const std::string& id, const std::string& sender, const std::string& body, std::int64_t ts) {
    return json{{"event_id", id},
                {"sender", sender},
                {"type", "m.room.message"},
                {"origin_server_ts", ts},
                {"content", {{"msgtype", "m.text"}, {"body", body}}}};
}

// The sender is Alice whatever the state key is, so a member event for Bob reads as sent by Alice.
// A test that needs users to change their own membership has to overwrite "sender" afterwards.
json state_event(const std::string& id, const std::string& type, const std::string& key, json content,
                 std::int64_t ts) {
    return json{{"event_id", id},   {"sender", kAlice},       {"type", type},
                {"state_key", key}, {"origin_server_ts", ts}, {"content", content}};
}

// Runs a stub homeserver on its own thread and keeps every client made through client(), so that
// TearDown can shut them down while the server still answers. Timelines change when sync() hands a
// response to a client; the server is asked just for what a sync does not carry.
class Timelines : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/_matrix/client/versions", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"versions":["v1.11"]})", "application/json");
        });
        // Older history: tokens "o<k>" give events $old<k-1> ... down to $old1, then the creation.
        server_.Get(R"(/_matrix/client/v3/rooms/[^/]+/messages)", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
            // Counted before the failure check, so a request answered with 500 counts too. Tests
            // compare this number to tell a page served from the cache from one the server had to
            // give.
            ++messages_requests_;
            if (fail_messages_) {
                res.status = 500;
                res.set_content(R"({"errcode":"M_UNKNOWN","error":"down"})", "application/json");
                return;
            }
            std::string from = req.get_param_value("from");
            // The answer has no "end" token, so there is nothing older behind this page. The token
            // comes from the /context answer below, and a test may also pass it as the prev_batch
            // of a live room.
            if (from == "ctx") {
                // Before the focused event: Carol, known only from this page's state.
                json page = {{"chunk", {message("$c1", kCarol, "from carol", 40)}},
                             {"state",
                              {state_event("$mc", "m.room.member", kCarol,
                                           {{"membership", "join"}, {"displayname", "Carol"}}, 4)}}};
                res.set_content(page.dump(), "application/json");
                return;
            }
            // The number in the token is how many events lie before it, and any token not starting
            // with "o" counts as zero. From "o5" with limit 2 the page is $old4, $old3 with end
            // "o3"; from "o3" with limit 10 it is $old2, $old1, $create and no end.
            int k = from.size() > 1 && from[0] == 'o' ? std::stoi(from.substr(1)) : 0;
            int limit = std::stoi(req.get_param_value("limit"));
            json chunk = json::array();
            // The order of the two tests matters little for the result, but both bounds do: the
            // page stops at the limit or at the creation, whichever comes first. Events are pushed
            // newest first, as a backward page lists them.
            while (k > 0 && limit-- > 0) {
                --k;
                if (k == 0) chunk.push_back(state_event("$create", "m.room.create", "", {{"room_version", "10"}}, 1));
                else chunk.push_back(message("$old" + std::to_string(k), kAlice, "old " + std::to_string(k), 100 + k));
            }
            json body = {{"chunk", chunk}, {"start", from}};
            // Leaving "end" out is how /messages says that history is exhausted, so the page that
            // holds $create is also the one that ends the pagination.
            if (k > 0) body["end"] = "o" + std::to_string(k);
            res.set_content(body.dump(), "application/json");
        });
        // Context of $focus: Bob, whom the room does not know, and an older Alice profile.
        server_.Get(
            R"(/_matrix/client/v3/rooms/[^/]+/context/.+)", [](const httplib::Request&, httplib::Response& res) {
                // Both members arrive in the state of the context answer. Bob is missing from the
                // room's own state, while Alice's event here has timestamp 1 against 2 for the one
                // first_sync stores, so the two sources disagree on her name.
                json state = json::array();
                state.push_back(
                    state_event("$mb", "m.room.member", kBob, {{"membership", "join"}, {"displayname", "Bob"}}, 5));
                state.push_back(state_event("$ma0", "m.room.member", kAlice,
                                            {{"membership", "join"}, {"displayname", "Old Alice"}}, 1));
                // The start token "ctx" sends the next backward page to the special branch of
                // /messages above. With events_after empty, $focus is the newest event of the
                // focused timeline.
                json body = {{"event", message("$focus", kBob, "focus", 60)},
                             {"events_before", {message("$a1", kAlice, "before", 50)}},
                             {"events_after", json::array()},
                             {"start", "ctx"},
                             {"state", state}};
                res.set_content(body.dump(), "application/json");
            });
        server_.Get(R"(/_matrix/client/v3/rooms/[^/]+/event/(.+))",
                    [](const httplib::Request& req, httplib::Response& res) {
                        // The captured id may come percent-encoded or already decoded, depending
                        // on how the path was handled on the way; "%24" is the encoded "$", so
                        // both spellings of $far are accepted.
                        std::string id = req.matches[1];
                        if (id != "%24far" && id != "$far") {
                            // Any other id is answered with M_NOT_FOUND, which the reply test
                            // expects to come out as ErrorKind::NotFound.
                            res.status = 404;
                            res.set_content(R"({"errcode":"M_NOT_FOUND","error":"no"})", "application/json");
                            return;
                        }
                        res.set_content(message("$far", kAlice, "far away", 50).dump(), "application/json");
                    });
        // Binding happens here, before the thread starts, so port_ is known by the time client()
        // builds its URL. A port picked by the system lets several test processes run side by
        // side.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until stop() is called, hence the thread. SetUp then waits
        // until the server reports that it is running, so no client can send a request, and
        // TearDown cannot call stop(), before it listens.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    void TearDown() override {
        // Clients go first because they may still have requests under way that the server has to
        // answer. Tests that restart a client have shut it down already, so shutdown() is called
        // on it a second time here.
        for (auto& c : clients_) QCoro::waitFor(c->shutdown());
        clients_.clear();
        // stop() makes listen_after_bind() return, and only then can the join finish. Destroying a
        // std::thread that was not joined would terminate the whole test program.
        server_.stop();
        thread_.join();
    }

    // Without a folder the client keeps its data in memory. With one, each call uses the same
    // passphrase and the same session, so a second client over the same folder can open what the
    // first one wrote.
    std::shared_ptr<Client> client(std::optional<std::filesystem::path> store = std::nullopt) {
        ClientBuilder builder;
        builder.homeserver_url(QUrl(QString("http://127.0.0.1:%1").arg(port_)));
        if (store) builder.sqlite_store(*store, SecretString("test passphrase"));
        auto c = QCoro::waitFor(builder.build());
        EXPECT_TRUE(c) << c.error().display();
        // The session is restored from fixed values instead of logging in, which is why the stub
        // server has no login endpoint.
        Session s{*UserId::parse(kMe), *DeviceId::parse("DEVICE"), SecretString("token"), std::nullopt};
        auto restored = QCoro::waitFor((*c)->restore_session(std::move(s)));
        EXPECT_TRUE(restored) << restored.error().display();
        // The fixture's own reference keeps a client alive after the test drops its copy. When a
        // test reopens a store, the old object therefore still exists, and it is shutdown() that
        // has to have let go of the folder.
        clients_.push_back(*c);
        return *c;
    }

    // One sync response for the room.
    void sync(const std::shared_ptr<Client>& c, const std::vector<json>& events, bool limited = false,
              std::optional<std::string> prev_batch = std::nullopt, json ephemeral = json::array(),
              json state = json::array()) {
        // `limited` tells the client that events are missing before these, and prev_batch is the
        // token for fetching them. Tests pass the two together to make a gap.
        json timeline = {{"events", events}, {"limited", limited}};
        if (prev_batch) timeline["prev_batch"] = *prev_batch;
        json room = {{"timeline", timeline}, {"state", {{"events", state}}}, {"ephemeral", {{"events", ephemeral}}}};
        // The counter gives each response its own next_batch. It is shared by all clients of a
        // test, so a reopened client also gets a token the earlier one has not seen.
        json response = {{"next_batch", "s" + std::to_string(++batch_)}, {"rooms", {{"join", {{kRoom, room}}}}}};
        // Waiting for the processing lets tests read a timeline's items right after sync()
        // returns. A failed ASSERT here ends just this helper, not the test that called it.
        auto r = QCoro::waitFor(c->process_sync_response(response));
        ASSERT_TRUE(r) << r.error().display();
    }

    // Gives the room `messages` messages $n0, $n1 and so on. With prev_batch the timeline is
    // limited, so that token leads to older events on the server; without it the room has no older
    // history to fetch.
    void first_sync(const std::shared_ptr<Client>& c, int messages, std::optional<std::string> prev_batch) {
        std::vector<json> events;
        std::vector<json> state = {
            state_event("$create", "m.room.create", "", {{"room_version", "10"}}, 1),
            state_event("$m1", "m.room.member", kAlice, {{"membership", "join"}, {"displayname", "Alice"}}, 2),
            state_event("$m2", "m.room.member", kMe, {{"membership", "join"}}, 3)};
        // Each third message is the account's own: of six, $n0 and $n3 are ours and $n1, $n2, $n4
        // and $n5 are Alice's. The tests on names and on sent changes rely on this split.
        for (int i = 0; i < messages; ++i)
            events.push_back(
                message("$n" + std::to_string(i), i % 3 ? kAlice : kMe, "msg " + std::to_string(i), 1000 + i));
        sync(c, events, prev_batch.has_value(), prev_batch, json::array(), prev_batch ? json(state) : json::array());
        if (!prev_batch) {
            // Without older history the creation and members are in the timeline itself.
            std::vector<json> all = state;
            // The creation and the members go into the state section of a second sync. There they
            // name the senders but are not items of the list, so first_sync(c, 2, nullopt) leaves
            // exactly $n0 and $n1 for event_ids() to find.
            sync(c, {}, false, std::nullopt, json::array(), all);
        }
    }

    // Builds another timeline on each call, over what the client's event cache holds at that
    // moment. Tests use this to compare a long-lived timeline with a fresh one of the same room.
    std::shared_ptr<Timeline> live(const std::shared_ptr<Client>& c) {
        auto room = c->get_room(*RoomId::parse(kRoom));
        EXPECT_TRUE(room);
        auto t = QCoro::waitFor(TimelineBuilder(room).build());
        EXPECT_TRUE(t) << t.error().display();
        return *t;
    }

    // Lists what came from the server, oldest first. Date dividers and other virtual items are
    // left out, and so are local echoes, even a sent one that already carries its event id.
    static std::vector<std::string> event_ids(const std::vector<TimelineItemPtr>& items) {
        std::vector<std::string> out;
        for (const auto& i : items)
            if (const EventItem* e = i->event(); e && e->event_id && !e->is_local) out.push_back(*e->event_id);
        return out;
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    // Holds a client for the whole test, including one that was shut down halfway; TearDown goes
    // through this list.
    std::vector<std::shared_ptr<Client>> clients_;
    int batch_ = 0;
    int messages_requests_ = 0;
    // While set, /messages answers with status 500. Tests switch it between requests they have
    // waited for.
    bool fail_messages_ = false;
};

TEST_F(Timelines, LiveFollowsSyncAndPaginatesThroughCacheThenServerToTheStart) {
    auto c = client();
    // The token "o5" stands for five older events on the server: $old4 down to $old1 and $create.
    // Together with the 150 messages in the cache that makes 155 in the end.
    first_sync(c, 150, "o5");
    auto t = live(c);
    auto ids = event_ids(t->items());
    ASSERT_EQ(ids.size(), 100u);  // the newest page of the cache
    // The first page is the newest hundred, $n50 to $n149, so fifty messages remain in the cache
    // for the pages below.
    EXPECT_EQ(ids.back(), "$n149");

    auto page = QCoro::waitFor(t->paginate_backwards(30));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_FALSE(page->hit_start);
    EXPECT_EQ(messages_requests_, 0);  // served from the cache
    EXPECT_EQ(event_ids(t->items()).size(), 130u);

    // A failing server is an error, never "reached the start".
    EXPECT_TRUE(QCoro::waitFor(t->paginate_backwards(100)));
    // The call above took the last 20 cached messages although it asked for 100; it has to stop
    // there, or the server's five events would be used up already. The next call is thus the first
    // that depends on the server.
    fail_messages_ = true;
    auto failed = QCoro::waitFor(t->paginate_backwards(10));
    ASSERT_FALSE(failed);
    fail_messages_ = false;
    // Five older events, two at a time, need about three calls. The bound of five turns a start
    // that is never reported into a failed check below instead of an endless loop.
    for (int i = 0; i < 5; ++i) {
        page = QCoro::waitFor(t->paginate_backwards(2));
        ASSERT_TRUE(page) << page.error().display();
        if (page->hit_start) break;
    }
    EXPECT_TRUE(page->hit_start);
    // Once the start is reached, a virtual item marks it in front of all events. event_ids() skips
    // it, which is why $create is still the first id.
    ASSERT_TRUE(t->items().front()->virtual_item());
    EXPECT_EQ(t->items().front()->virtual_item()->kind, VirtualItem::Kind::TimelineStart);
    auto all = event_ids(t->items());
    EXPECT_EQ(all.front(), "$create");
    EXPECT_EQ(all.size(), 150u + 5u);

    sync(c, {message("$live", kAlice, "new", 5000)});
    EXPECT_EQ(event_ids(t->items()).back(), "$live");

    // A gap starts the chain anew: the window follows, and pages back from the gap until it shows
    // messages again (here the room's start, three events back); until then the list stays.
    const auto before_gap = event_ids(t->items());
    // From "o3" the server gives $old2, $old1 and $create. They were in the list before the gap as
    // well, and must appear once in the new chain, while $n0 to $live drop out.
    const std::vector<std::string> after_gap{"$create", "$old1", "$old2", "$after-gap"};
    // Subscribing before the sync makes `initial` the state before the gap, so the batches that
    // follow describe the whole change and nothing is missed.
    auto sub = t->subscribe();
    std::vector<TimelineItemPtr> shown = sub.initial;
    std::vector<std::vector<std::string>> seen;
    sync(c, {message("$after-gap", kAlice, "later", 6000)}, true, "o3");
    // Paging back from the gap goes on after the sync has been processed, so the result has to be
    // waited for. Each poll first drains the waiting batches, recording the list after each one.
    ASSERT_TRUE(kivo::test::wait_until([&] {
        while (auto batch = sub.batches.try_next()) {
            EXPECT_TRUE(apply_batch(shown, *batch));
            seen.push_back(event_ids(shown));
        }
        return event_ids(t->items()) == after_gap;
    }));
    // The window changed, so batches came; what they built is what the timeline shows.
    EXPECT_FALSE(seen.empty());
    EXPECT_EQ(event_ids(shown), after_gap);
    // A subscriber must not see a state in between, such as a list with just $after-gap in it.
    // Each recorded state is therefore either the complete old window or the complete new one.
    for (const auto& ids : seen) EXPECT_TRUE(ids == before_gap || ids == after_gap) << ids.size() << " events";
}

// Members from /context and /messages may be older than what sync stored: they name the
// timeline's senders but never become the room's state, which must stay what the store holds.
TEST_F(Timelines, ContextMembersStayInTheTimeline) {
    auto c = client();
    // Only Alice and the account itself become members here. Bob and Carol can get a name solely
    // from the /context and /messages answers.
    first_sync(c, 2, std::nullopt);
    auto room = c->get_room(*RoomId::parse(kRoom));
    // The focused timeline loads around $focus through /context, not from the live end. Its start
    // token is "ctx", so the page requested next brings Carol's message along with her member
    // event.
    auto built = QCoro::waitFor(
        TimelineBuilder(room).with_focus(TimelineFocus::event(*EventId::parse("$focus"), 10)).build());
    ASSERT_TRUE(built) << built.error().display();
    auto t = *built;
    auto page = QCoro::waitFor(t->paginate_backwards(10));
    ASSERT_TRUE(page) << page.error().display();

    // Returns no name when the item is missing, so the comparison that follows fails with a
    // readable message instead of dereferencing null.
    auto name_of = [&](const char* id) {
        auto item = t->item_by_event_id(id);
        EXPECT_TRUE(item) << id;
        return item ? item->event()->sender_profile.display_name : std::nullopt;
    };
    EXPECT_EQ(name_of("$focus"), "Bob");
    EXPECT_EQ(name_of("$c1"), "Carol");
    EXPECT_EQ(name_of("$a1"), "Alice");  // the room's own state wins
    // Bob came with /context and Carol with /messages, so these two checks cover both ways a
    // member event could have leaked into the room's state.
    EXPECT_FALSE(room->data().state_event("m.room.member", kBob));
    EXPECT_FALSE(room->data().state_event("m.room.member", kCarol));
    // Alice is the harder case, since the room already has an event for her that the context's
    // "Old Alice" could have replaced. The stored displayname must still be the one from sync.
    const json* alice = room->data().state_event("m.room.member", kAlice);
    ASSERT_TRUE(alice);
    EXPECT_EQ(get_string(*get_object(*alice, "content"), "displayname"), "Alice");
}

// Members a live timeline's /messages page brings are stored as well as kept: after a restart
// the room knows the same profiles as before it.
TEST_F(Timelines, PageMembersOfTheLiveTimelineReachTheStore) {
    TempDir dir;
    auto folder = dir.path() / "store";
    {
        auto c = client(folder);
        // Here "ctx" is the room's own prev_batch, so paging back a live timeline fetches Carol's
        // message and member event from the same branch that serves the focused timeline.
        first_sync(c, 3, "ctx");
        auto t = live(c);
        auto page = QCoro::waitFor(t->paginate_backwards(10));
        ASSERT_TRUE(page) << page.error().display();
        ASSERT_TRUE(t->item_by_event_id("$c1"));
        EXPECT_EQ(t->item_by_event_id("$c1")->event()->sender_profile.display_name, "Carol");
        // In contrast to the focused timeline, a page of the live one does add its members to the
        // room's state.
        EXPECT_TRUE(c->get_room(*RoomId::parse(kRoom))->data().state_event("m.room.member", kCarol));
        // The store has to be closed before the folder is opened again, and leaving the block is
        // not enough, because the fixture still holds the client.
        QCoro::waitFor(c->shutdown());
    }
    // The second client gets no sync and makes no request for members, so whatever it knows about
    // Carol can have come from the store alone.
    auto again = client(folder);
    auto room = again->get_room(*RoomId::parse(kRoom));
    ASSERT_TRUE(room);
    const json* carol = room->data().state_event("m.room.member", kCarol);
    ASSERT_TRUE(carol);
    EXPECT_EQ(get_string(*get_object(*carol, "content"), "displayname"), "Carol");
}

TEST_F(Timelines, ConcurrentPaginationsShareOneRequest) {
    auto c = client();
    first_sync(c, 3, "o40");
    auto t = live(c);
    // Both paginations are started before either is waited for, so the second call finds the first
    // still running. Waiting for `a` before starting `b` would test two separate pages instead.
    auto a = t->paginate_backwards(10);
    auto b = t->paginate_backwards(10);
    auto ra = QCoro::waitFor(std::move(a));
    auto rb = QCoro::waitFor(std::move(b));
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(messages_requests_, 1);
    // Three messages from sync plus one page of ten make 13. Had each call fetched its own page,
    // there would be two requests and 23 events.
    EXPECT_EQ(event_ids(t->items()).size(), 13u);
}

TEST_F(Timelines, EchoKeepsItsIdWhenTheEventComesBack) {
    auto c = client();
    first_sync(c, 2, std::nullopt);
    auto t = live(c);
    // A fresh LocalEcho is in its waiting state. set_local_echoes() takes the whole queue each
    // time, so the same echo is passed again below with its state changed.
    LocalEcho echo;
    echo.transaction_id = "txn-1";
    echo.event_type = "m.room.message";
    echo.content = {{"msgtype", "m.text"}, {"body", "hello"}};
    echo.created_ts = 2000;
    t->set_local_echoes({echo});
    auto local = t->item_by_transaction_id("txn-1");
    ASSERT_TRUE(local);
    // Views key their rows by unique_id, so it must survive each step of the echo's life: waiting,
    // sent, returned from sync, and gone from the queue.
    std::string id = local->unique_id;

    // The send has been answered, so the echo knows its event id, but the item stays local until
    // the event itself arrives through sync.
    echo.state.kind = EventSendState::Kind::Sent;
    echo.state.event_id = "$sent";
    t->set_local_echoes({echo});
    EXPECT_EQ(t->item_by_transaction_id("txn-1")->unique_id, id);

    json back = message("$sent", kMe, "hello", 2001);
    // The transaction id under "unsigned" is how a homeserver tells the sending device which of
    // its own requests produced an event. Here it ties $sent to the echo.
    back["unsigned"] = {{"transaction_id", "txn-1"}};
    sync(c, {back});
    auto remote = t->item_by_event_id("$sent");
    ASSERT_TRUE(remote);
    EXPECT_FALSE(remote->event()->is_local);
    EXPECT_EQ(remote->unique_id, id);
    // By now the item belongs to the remote event. Emptying the queue must neither remove it nor
    // give it a new id.
    t->set_local_echoes({});
    EXPECT_EQ(t->item_by_event_id("$sent")->unique_id, id);
}

TEST_F(Timelines, ReplyDetailsFetchedOnceAndFailuresAreErrors) {
    auto c = client();
    first_sync(c, 1, std::nullopt);
    // The three replies cover the three outcomes: $far is served by the /event stub, $gone is
    // answered with 404, and $n0 is already in the timeline.
    json reply = message("$reply", kAlice, "re", 3000);
    reply["content"]["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$far"}}}};
    json broken = message("$broken", kAlice, "re", 3001);
    broken["content"]["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$gone"}}}};
    json near = message("$near", kAlice, "re", 3002);
    near["content"]["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$n0"}}}};
    sync(c, {reply, broken, near});
    auto t = live(c);
    // Reads the state of the replied-to event from the current item. The item is looked up afresh
    // each time because an update puts a new item in its place.
    auto details = [&](const char* id) { return t->item_by_event_id(id)->event()->msg_like()->in_reply_to->kind; };
    EXPECT_EQ(details("$near"), InReplyTo::Kind::Ready);  // in the timeline already
    EXPECT_EQ(details("$reply"), InReplyTo::Kind::NotRequested);

    // The subscription starts before the fetches, so that the passing Pending state shows up in
    // its batches; reading the items after the wait would show just the final state.
    auto sub = t->subscribe();
    // The two calls name the same relation from its two ends and overlap, since neither has been
    // waited for yet. Both must succeed whichever of them does the work.
    auto first = t->fetch_details_for_event(*EventId::parse("$reply"));  // by the reply's own id
    auto second = t->fetch_details_for_event(*EventId::parse("$far"));   // by the replied id
    ASSERT_TRUE(QCoro::waitFor(std::move(first)));
    ASSERT_TRUE(QCoro::waitFor(std::move(second)));
    EXPECT_EQ(details("$reply"), InReplyTo::Kind::Ready);
    EXPECT_EQ(t->item_by_event_id("$reply")->event()->msg_like()->in_reply_to->event->sender, kAlice);
    // Pending was shown in between.
    bool saw_pending = false;
    // The state in between can be found only in the values of the diffs. Each new version of
    // $reply is checked, and one in the Pending state is enough.
    while (auto batch = sub.batches.try_next())
        for (const auto& d : *batch)
            for (const auto& v : d.values)
                if (const EventItem* e = v->event(); e && e->event_id == std::optional<std::string>("$reply"))
                    saw_pending |= e->msg_like()->in_reply_to->kind == InReplyTo::Kind::Pending;
    EXPECT_TRUE(saw_pending);

    // The failure is reported twice: as the error of this call, and in the item itself, so that a
    // view can show it without having made the call.
    auto missing = QCoro::waitFor(t->fetch_details_for_event(*EventId::parse("$broken")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(kind_of(missing.error()), ErrorKind::NotFound);
    EXPECT_EQ(details("$broken"), InReplyTo::Kind::Error);
}

TEST_F(Timelines, RepliedEventInTheCacheIsReadyAtOnce) {
    auto c = client();
    first_sync(c, 150, "o5");
    json reply = message("$reply", kAlice, "re", 5000);
    // With the reply the cache holds 151 events, and the newest hundred are $n51 to $n149 and
    // $reply. $n3 is therefore cached but not loaded into the list.
    reply["content"]["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$n3"}}}};  // far outside the first page
    sync(c, {reply});
    auto t = live(c);
    // Makes sure the case is the intended one. If $n3 were an item, the reply could be filled in
    // from the list and the lookup in the cache would go untested.
    ASSERT_FALSE(t->item_by_event_id("$n3"));
    auto r = t->item_by_event_id("$reply")->event()->msg_like()->in_reply_to;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, InReplyTo::Kind::Ready);
    EXPECT_EQ(r->event->content.value("body", ""), "msg 3");
    EXPECT_EQ(messages_requests_, 0);
}

TEST_F(Timelines, CacheSurvivesARestart) {
    TempDir dir;
    auto folder = dir.path() / "store";
    {
        auto c = client(folder);
        // 120 messages and the reaction make 121 cached events. The newest hundred are $n21 to
        // $n119 and the reaction, hence 99 items with an event id after the restart.
        first_sync(c, 120, "o3");
        sync(c, {json{{"event_id", "$react"},
                      {"sender", kAlice},
                      {"type", "m.reaction"},
                      {"origin_server_ts", 9000},
                      {"content",
                       {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$n1"}, {"key", "+1"}}}}}}});
        QCoro::waitFor(c->shutdown());
    }
    auto c = client(folder);
    auto t = live(c);
    EXPECT_EQ(event_ids(t->items()).size(), 99u);  // 100 events, the reaction has no item
    // Twenty more events are $n1 to $n20, which leaves just $n0 unloaded, so the page ends exactly
    // at the message the reaction belongs to.
    ASSERT_TRUE(QCoro::waitFor(t->paginate_backwards(20)));
    EXPECT_EQ(messages_requests_, 0);  // all of it from the store
    auto item = t->item_by_event_id("$n1");
    ASSERT_TRUE(item);
    // The reaction was loaded with the first page, long before its target. It has to be kept until
    // $n1 arrives and be attached to it then.
    ASSERT_EQ(item->event()->reactions.size(), 1u);
    EXPECT_EQ(item->event()->reactions[0].key, "+1");
}

// Wrongly typed parts of a room section are dropped; what is well formed still arrives.
TEST_F(Timelines, MalformedSyncPartsAreDroppedNotFatal) {
    auto c = client();
    first_sync(c, 2, std::nullopt);
    auto t = live(c);
    // Each entry is the room section of one response. They are sent one by one, so an error in one
    // of them cannot hide behind another, and the well-formed one comes last.
    std::vector<json> rooms;
    rooms.push_back(json{{"timeline", "not an object"}});
    rooms.push_back(json{{"timeline", {{"events", "not a list"}, {"limited", "yes"}, {"prev_batch", 5}}}});
    // These events are wrong in different ways: not an object, null, a type that is not a string,
    // an event id without "$", and a sender that is not a full user id.
    json odd = json::array({42, nullptr, json{{"event_id", "$x"}, {"type", 1}}});
    odd.push_back(
        json{{"event_id", "no sigil"}, {"type", "m.room.message"}, {"sender", kAlice}, {"content", json::object()}});
    odd.push_back(
        json{{"event_id", "$bad-sender"}, {"type", "m.room.message"}, {"sender", "bob"}, {"content", json::object()}});
    json with_odd = json::object();
    with_odd["timeline"]["events"] = odd;
    rooms.push_back(with_odd);
    // The receipts fail at each level in turn: a value that is not an object, a key that is not an
    // event id, a number where the receipt's data belongs, and a reader who is not a full user id.
    json receipts = json::object();
    receipts["type"] = "m.receipt";
    receipts["content"]["$n0"] = "x";
    receipts["content"]["not an id"]["m.read"][kAlice] = 5;
    receipts["content"]["$n1"]["m.read"]["bob"]["ts"] = 1;
    json with_receipts = json::object();
    with_receipts["ephemeral"]["events"] = json::array({receipts, "not an event"});
    rooms.push_back(with_receipts);
    json good = json::object();
    good["timeline"]["events"] = json::array({message("$good", kAlice, "still here", 9000)});
    rooms.push_back(good);
    // The responses are put together here because sync() can only build sections of the right
    // types. Each must succeed as a whole even though parts of it are dropped.
    for (const auto& room : rooms) {
        json response = json::object();
        response["next_batch"] = "s" + std::to_string(++batch_);
        response["rooms"]["join"][kRoom] = room;
        auto r = QCoro::waitFor(c->process_sync_response(response));
        EXPECT_TRUE(r) << room.dump();
    }
    auto ids = event_ids(t->items());
    // None of the odd events became an item, and $good shows that the timeline still follows the
    // room after all of them.
    EXPECT_EQ(ids, (std::vector<std::string>{"$n0", "$n1", "$good"}));
}

// The subscriber's copy, built only from the batches, always equals items().
TEST_F(Timelines, RandomisedSubscriberCopyMatches) {
    auto c = client();
    first_sync(c, 30, "o60");
    auto t = live(c);
    auto sub = t->subscribe();
    std::vector<TimelineItemPtr> copy = sub.initial;
    // The fixed seed repeats the same sequence of numbers on each run, so the step named in a
    // failure can be reproduced.
    std::mt19937 rng(12345);
    int next = 0;
    // Ids that edits, reactions, redactions and receipts may aim at. Redacted events stay in it,
    // and so do those that fell out of the window at a gap, so the targets include events that are
    // not shown.
    std::vector<std::string> known;
    for (int i = 0; i < 30; ++i) known.push_back("$n" + std::to_string(i));
    std::vector<LocalEcho> echoes;
    std::int64_t ts = 10000;
    auto pick = [&]() { return known[rng() % known.size()]; };

    for (int step = 0; step < 400; ++step) {
        // Of ten values, five send a sync, two page back, two change the send queue and one moves
        // the fully-read marker.
        int op = static_cast<int>(rng() % 10);
        if (op < 5) {
            std::vector<json> events;
            int n = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < n; ++k) {
                std::string id = "$r" + std::to_string(next++);
                int kind = static_cast<int>(rng() % 5);
                ts += static_cast<std::int64_t>(rng() % (3 * 86400000));  // crosses days now and then
                if (kind == 0 || kind == 4) {
                    events.push_back(message(id, rng() % 2 ? kAlice : kMe, "m", ts));
                    known.push_back(id);
                } else if (kind == 1) {
                    std::string target = pick();
                    json e = message(id, rng() % 2 ? kAlice : kMe, "* e", ts);
                    e["content"]["m.new_content"] = {{"msgtype", "m.text"}, {"body", "edited " + id}};
                    e["content"]["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", target}};
                    events.push_back(e);
                } else if (kind == 2) {
                    events.push_back(json{
                        {"event_id", id},
                        {"sender", rng() % 2 ? kAlice : kMe},
                        {"type", "m.reaction"},
                        {"origin_server_ts", ts},
                        {"content",
                         {{"m.relates_to",
                           {{"rel_type", "m.annotation"}, {"event_id", pick()}, {"key", rng() % 2 ? "a" : "b"}}}}}});
                } else {
                    events.push_back(json{{"event_id", id},
                                          {"sender", rng() % 2 ? kAlice : kMe},
                                          {"type", "m.room.redaction"},
                                          {"origin_server_ts", ts},
                                          {"content", {{"redacts", pick()}}}});
                }
            }
            // Now and then one of our echoes comes back.
            if (!echoes.empty() && rng() % 2) {
                // The oldest echo is the one that returns. The reference points into `echoes`, so
                // all uses of it come before the erase, which would leave it referring to another
                // echo or to nothing.
                auto& e = echoes.front();
                json back = message("$echo" + e.transaction_id, kMe, "echo", ts);
                back["unsigned"] = {{"transaction_id", e.transaction_id}};
                events.push_back(back);
                known.push_back("$echo" + e.transaction_id);
                echoes.erase(echoes.begin());
                // The queue lets go of the echo before the sync below brings its event, so the
                // timeline has to cope with this order as well.
                t->set_local_echoes(echoes);
            }
            // About one sync in 25 is a gap. Its token lies between "o20" and "o39", so there is
            // older history to page back into and the new chain overlaps events seen before.
            bool gap = rng() % 25 == 0;
            json receipts = json::array();
            if (rng() % 3 == 0) {
                json receipt = json::object();
                receipt["type"] = "m.receipt";
                // The receipt may point to an event that is not loaded. It must not disturb the
                // list then, and may matter later when a page brings the event in.
                receipt["content"][pick()]["m.read"][kAlice]["ts"] = ts;
                receipts.push_back(receipt);
            }
            sync(c, events, gap, gap ? std::optional<std::string>("o" + std::to_string(20 + rng() % 20)) : std::nullopt,
                 receipts);
        } else if (op < 7) {
            // Between 1 and 15 events are requested. The call has to succeed at the start of
            // history too, where there is nothing left to load.
            auto r = QCoro::waitFor(t->paginate_backwards(static_cast<std::uint16_t>(1 + rng() % 15)));
            ASSERT_TRUE(r) << r.error().display();
        } else if (op < 9) {
            LocalEcho e;
            e.transaction_id = "t" + std::to_string(next++);
            e.event_type = "m.room.message";
            e.content = {{"msgtype", "m.text"}, {"body", "pending"}};
            e.created_ts = ts;
            // The failure of the last echo and the arrival of the new one reach the timeline in a
            // single call, so one update has to cover a change and an addition.
            if (rng() % 3 == 0 && !echoes.empty()) {
                echoes.back().state.kind = EventSendState::Kind::SendingFailed;
                echoes.back().state.error = make_error(ErrorKind::Network, "down");
            }
            echoes.push_back(e);
            t->set_local_echoes(echoes);
        } else {
            // The fully-read marker travels in the room's account data, which sync() has no
            // parameter for, so the response is built here.
            json fr = json::object();
            fr["type"] = "m.fully_read";
            fr["content"]["event_id"] = pick();
            json response = json::object();
            response["next_batch"] = "s" + std::to_string(++batch_);
            response["rooms"]["join"][kRoom]["account_data"]["events"] = json::array({fr});
            ASSERT_TRUE(QCoro::waitFor(c->process_sync_response(response)));
        }
        // An empty batch would wake subscribers for nothing, so it counts as an error. All waiting
        // batches are applied before the lists are compared, since one step can produce several.
        while (auto batch = sub.batches.try_next()) {
            ASSERT_FALSE(batch->empty());
            ASSERT_TRUE(apply_batch(copy, *batch)) << "step " << step;
        }
        ASSERT_EQ(copy.size(), t->items().size()) << "step " << step;
        std::set<std::string> unique;
        for (std::size_t i = 0; i < copy.size(); ++i) {
            // The item pointers are compared, not the contents: the subscriber must hold the very
            // items the timeline holds.
            ASSERT_EQ(copy[i], t->items()[i]) << "step " << step << " index " << i;
            // A view that keys its rows by unique_id would break on two equal ones, so no id may
            // occur twice within one list.
            ASSERT_TRUE(unique.insert(copy[i]->unique_id).second) << "duplicate id at step " << step;
        }
    }
}

}  // namespace

namespace {

// Sender names follow the room's member events as sync changes them, also after syncs that changed
// no member (the names are not rebuilt then, so they must not go stale either way); an item whose
// sender kept their name stays the very same item.
TEST_F(Timelines, SenderNamesFollowMemberChangesAcrossSyncs) {
    auto c = client();
    first_sync(c, 4, std::nullopt);
    auto t = live(c);
    const auto name_of = [&](const char* id) {
        auto item = t->item_by_event_id(id);
        EXPECT_TRUE(item) << id;
        return item ? item->event()->sender_profile.display_name : std::nullopt;
    };
    ASSERT_EQ(name_of("$n1"), "Alice");
    // $n0 is the account's own message, so Alice's changes do not concern it. The item is kept to
    // check below that it is the same object, not an equal copy.
    const auto own_before = t->item_by_event_id("$n0");

    // This sync changes no member, so it exercises the path where names are reused. The new
    // message still needs a name, and the old item must stay untouched.
    sync(c, {message("$plain", kAlice, "no member change", 5000)});
    EXPECT_EQ(name_of("$plain"), "Alice");
    EXPECT_EQ(t->item_by_event_id("$n0"), own_before);

    const json rename = state_event("$rename", "m.room.member", kAlice,
                                    {{"membership", "join"}, {"displayname", "Алиса"}}, 6000);
    sync(c, {rename});
    // The new name reaches messages sent before the change as well, both $n1 from the first sync
    // and $plain from the later one.
    EXPECT_EQ(name_of("$n1"), "Алиса");
    EXPECT_EQ(name_of("$plain"), "Алиса");
    EXPECT_EQ(t->item_by_event_id("$n0"), own_before);

    // Another sync without a member change follows the rename. The name it uses must be the new
    // one, not one remembered from before.
    sync(c, {message("$after", kAlice, "again", 7000)});
    EXPECT_EQ(name_of("$after"), "Алиса");

    // A second member with the same name makes both ambiguous; it takes a member change to see it.
    sync(c, {state_event("$twin", "m.room.member", kBob, {{"membership", "join"}, {"displayname", "Алиса"}}, 8000)});
    // $after was sent by Alice, whose own member event did not change this time. Bob taking the
    // same name is enough to mark her name as ambiguous.
    auto item = t->item_by_event_id("$after");
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->event()->sender_profile.display_name_ambiguous);
}

}  // namespace

namespace {

// One change in a loaded room: only the items it touches are sent, as Sets in place and an
// Append at the end, never the whole list.
std::string describe(const VectorDiff<TimelineItemPtr>& d) {
    using Op = VectorDiff<TimelineItemPtr>::Op;
    // An echo is named by its transaction id even after it was sent and knows its event id.
    // "txn:t1" in an expected batch therefore means that the item was still local, "$mine" that it
    // had become the remote event.
    auto name = [](const TimelineItemPtr& item) -> std::string {
        if (const EventItem* e = item->event())
            return e->is_local ? "txn:" + e->transaction_id.value_or("?") : e->event_id.value_or("?");
        return item->virtual_item()->kind == VirtualItem::Kind::DateDivider ? "day" : "virtual";
    };
    std::string values;
    for (const auto& v : d.values) values += " " + name(v);
    // The text carries the operation and the items but no index. Tests cover the positions by
    // comparing the list built from the batches with items().
    switch (d.op) {
        case Op::Set: return "set" + values;
        case Op::Append: return "append" + values;
        case Op::PushBack: return "push" + values;
        case Op::Insert: return "insert" + values;
        // A removal carries no values, so its text cannot say which item went; the comparison of
        // the lists has to show that.
        case Op::Remove: return "remove";
        case Op::Reset: return "reset";
        default: return "other";
    }
}

// Applies every batch waiting on the subscription to `copy` and names each change in `seen`.
void drain(VectorSubscription<TimelineItemPtr>& sub, std::vector<TimelineItemPtr>& copy,
           std::vector<std::string>& seen) {
    // A batch that does not apply ends this function alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The changes are gathered into one flat list, so `seen` does not
    // tell how they were split into batches.
    while (auto batch = sub.batches.try_next()) {
        ASSERT_TRUE(apply_batch(copy, *batch));
        for (const auto& d : *batch) seen.push_back(describe(d));
    }
}

// The echoes set through a whole build: a reaction echo reaches items other than its own, so the
// list that holds one, and the next one after it, are built whole.
void whole_build_with(Timeline& t, std::vector<LocalEcho> echoes) {
    // The reaction aims at $nowhere, so it forces the whole build without leaving a mark on any
    // item.
    LocalEcho reaction;
    reaction.transaction_id = "reference-build";
    reaction.event_type = "m.reaction";
    reaction.content = {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$nowhere"}, {"key", "x"}}}};
    std::vector<LocalEcho> with = echoes;
    with.push_back(reaction);
    // The first call builds the list with the reaction, and the second takes it out again, also as
    // a whole build. What remains is just `echoes`, built by the path the in-place changes are
    // compared with.
    t.set_local_echoes(with);
    t.set_local_echoes(std::move(echoes));
}

TEST_F(Timelines, OneChangeSendsOnlyTheItemsItTouches) {
    json edit = message("$edit", kAlice, "* fixed", 3000);
    edit["content"]["m.new_content"] = {{"msgtype", "m.text"}, {"body", "fixed"}};
    edit["content"]["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", "$n1"}};
    const json redaction = {{"event_id", "$red"},
                            {"sender", kAlice},
                            {"type", "m.room.redaction"},
                            {"origin_server_ts", 3000},
                            {"content", {{"redacts", "$n2"}}}};
    const json reaction = {
        {"event_id", "$like"},
        {"sender", kAlice},
        {"type", "m.reaction"},
        {"origin_server_ts", 3000},
        {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", "$n0"}, {"key", "👍"}}}}}};
    json reply = message("$reply", kMe, "answer", 3000);
    reply["content"]["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$n1"}}}};
    // The same edit under another id, used in the case where $reply quotes $n1. The quoted text is
    // part of the reply's item, so one edit has to set two items.
    json edit_of_replied = edit;
    edit_of_replied["event_id"] = "$edit2";
    const json rename = state_event("$rename", "m.room.member", kAlice,
                                    {{"membership", "join"}, {"displayname", "Алиса"}}, 3000);
    // Two whole days after the epoch, while the other messages are seconds after it, so the date
    // differs in whatever time zone the test runs.
    const json next_day = message("$tomorrow", kAlice, "later", 2 * 86'400'000);

    // One room per case: `before` prepares it, `change` is the single sync under test, and `batch`
    // lists all changes it may cause, in order. An extra change fails the case just as a missing
    // one does.
    struct Case {
        const char* name;
        std::vector<json> before;  // a sync first, its batches not looked at
        std::vector<json> change;
        std::vector<std::string> batch;
    };
    const std::vector<Case> cases = {
        {"new message", {}, {message("$new", kAlice, "hi", 3000)}, {"append $new"}},
        {"new message on a new day", {}, {next_day}, {"append day $tomorrow"}},
        {"edit", {}, {edit}, {"set $n1"}},
        {"redaction", {}, {redaction}, {"set $n2"}},
        {"reaction", {}, {reaction}, {"set $n0"}},
        {"the reaction redacted",
         {reaction},
         {json{{"event_id", "$unlike"},
               {"sender", kAlice},
               {"type", "m.room.redaction"},
               {"origin_server_ts", 3100},
               {"content", {{"redacts", "$like"}}}}},
         {"set $n0"}},
        {"edit of a replied message", {reply}, {edit_of_replied}, {"set $n1", "set $reply"}},
        // Alice wrote $n1 $n2 $n4 $n5; the change itself shows as an item.
        {"member's name change", {}, {rename}, {"set $n1", "set $n2", "set $n4", "set $n5", "append $rename"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = client();
        first_sync(c, 6, std::nullopt);
        auto t = live(c);
        // Subscribing after this sync makes its effects part of `initial`, so they do not show up
        // among the changes to be compared.
        if (!tc.before.empty()) sync(c, tc.before);
        auto sub = t->subscribe();
        std::vector<TimelineItemPtr> copy = sub.initial;
        sync(c, tc.change);
        std::vector<std::string> seen;
        ASSERT_NO_FATAL_FAILURE(drain(sub, copy, seen));
        EXPECT_EQ(seen, tc.batch);
        EXPECT_EQ(copy, t->items());
    }

    // Our own message back from sync while the queue still holds its echo: the echo's item turns
    // into the event where it stands, and the queue letting go of the echo changes nothing more.
    auto echo_of = [](const char* txn, std::optional<std::string> sent) {
        // With `sent` the echo is already answered and carries its event id; without it the echo
        // is still waiting and has just its transaction id.
        LocalEcho e;
        e.transaction_id = txn;
        e.event_type = "m.room.message";
        e.content = {{"msgtype", "m.text"}, {"body", txn}};
        e.created_ts = 3000;
        if (sent) {
            e.state.kind = EventSendState::Kind::Sent;
            e.state.event_id = sent;
        }
        return e;
    };
    auto back = [](const char* id, std::optional<std::string> txn) {
        json e = message(id, kMe, "back", 3001);
        // Without a transaction id, the event can be matched with its echo solely by the event id
        // the send's answer gave.
        if (txn) e["unsigned"] = {{"transaction_id", *txn}};
        return e;
    };
    // The steps run in the order of the fields: the echoes are set, possibly dropped, then the
    // sync arrives, then the queue takes its final state. The batch covers everything after the
    // first of these.
    struct EchoCase {
        const char* name;
        std::vector<LocalEcho> echoes;
        std::optional<std::vector<LocalEcho>> dropped_first;  // the queue lets go before the timeline hears
        std::vector<json> change;
        std::vector<LocalEcho> after;  // what the queue holds afterwards
        std::vector<std::string> batch;
    };
    // In each case a single "set" turns the echo into $mine, with no removal and re-insertion. In
    // the case with two echoes, t2 stays behind the returned message and is not sent again.
    const std::vector<EchoCase> echo_cases = {
        {"sent echo back", {echo_of("t1", "$mine")}, std::nullopt, {back("$mine", "t1")}, {}, {"set $mine"}},
        {"sent echo back without its transaction id",
         {echo_of("t1", "$mine")},
         std::nullopt,
         {back("$mine", std::nullopt)},
         {},
         {"set $mine"}},
        {"back before the send's answer, a later echo waiting",
         {echo_of("t1", std::nullopt), echo_of("t2", std::nullopt)},
         std::nullopt,
         {back("$mine", "t1")},
         {echo_of("t2", std::nullopt)},
         {"set $mine"}},
        {"back with someone's message after it",
         {echo_of("t1", "$mine")},
         std::nullopt,
         {back("$mine", "t1"), message("$other", kAlice, "hi", 3002)},
         {},
         {"set $mine", "append $other"}},
        {"the queue lets go of the echo first",
         {echo_of("t1", "$mine")},
         std::vector<LocalEcho>{},
         {back("$mine", "t1")},
         {},
         {"set $mine"}},
    };
    for (const auto& tc : echo_cases) {
        SCOPED_TRACE(tc.name);
        auto c = client();
        first_sync(c, 6, std::nullopt);
        auto t = live(c);
        t->set_local_echoes(tc.echoes);
        // The old item is held on to, so its unique_id can still be read after the list has
        // replaced it.
        const auto echo_item = t->item_by_transaction_id("t1");
        ASSERT_TRUE(echo_item);
        auto sub = t->subscribe();
        std::vector<TimelineItemPtr> copy = sub.initial;
        // The expected batch has no "remove", so dropping a sent echo from the queue must not take
        // its item away; it stays until the event arrives and takes its place.
        if (tc.dropped_first) t->set_local_echoes(*tc.dropped_first);
        sync(c, tc.change);
        // This call must add nothing to the batch, because the echo's item already belongs to the
        // event.
        t->set_local_echoes(tc.after);
        std::vector<std::string> seen;
        ASSERT_NO_FATAL_FAILURE(drain(sub, copy, seen));
        EXPECT_EQ(seen, tc.batch);
        EXPECT_EQ(copy, t->items());
        auto remote = t->item_by_event_id("$mine");
        ASSERT_TRUE(remote);
        EXPECT_FALSE(remote->event()->is_local);
        EXPECT_EQ(remote->unique_id, echo_item->unique_id);
    }

    // The queue's own changes: a new echo is appended, a changed one set where it stands, a
    // removed one removed, each with the day dividers a whole build would give.
    auto waiting = [](const char* txn, std::int64_t ts) {
        LocalEcho e;
        e.transaction_id = txn;
        e.event_type = "m.room.message";
        e.content = {{"msgtype", "m.text"}, {"body", txn}};
        e.created_ts = ts;
        return e;
    };
    // The sent echo still shows as "txn:t1" in the expected batches, since having an event id does
    // not make an item remote.
    auto sent = [&](const char* txn, std::int64_t ts) {
        LocalEcho e = waiting(txn, ts);
        e.state.kind = EventSendState::Kind::Sent;
        e.state.event_id = "$sent-" + std::string(txn);
        return e;
    };
    auto failed = [&](const char* txn, std::int64_t ts, bool recoverable) {
        LocalEcho e = waiting(txn, ts);
        e.state.kind = EventSendState::Kind::SendingFailed;
        e.state.error = make_error(ErrorKind::Network, "down");
        e.state.is_recoverable = recoverable;
        return e;
    };
    // An attachment that is still uploading has a local file and no url. The uploaded version
    // keeps the transaction id, drops the file and gains the url, so it is the same item with new
    // content.
    LocalEcho uploading = waiting("t1", 3000);
    uploading.content = {{"msgtype", "m.image"}, {"body", "cat.png"}};
    uploading.local_file = "/tmp/cat.png";
    LocalEcho uploaded = uploading;
    uploaded.local_file.reset();
    uploaded.content["url"] = "mxc://localhost/cat";
    LocalEcho edited = waiting("t1", 3000);
    edited.content["body"] = "better words";
    const std::int64_t day2 = 2 * 86'400'000;
    struct QueueCase {
        const char* name;
        std::vector<LocalEcho> before;
        std::vector<LocalEcho> after;
        std::vector<std::string> batch;
    };
    // Dividers follow the neighbours. With t1 at 3000, t2 two days later and t3 at 3200 the list
    // is t1, day, t2, day, t3; cancelling t2 removes it and both dividers, three removals.
    // Cancelling the first of two on a new day keeps the divider but sets it anew.
    const std::vector<QueueCase> queue_cases = {
        {"new echo", {}, {waiting("t1", 3000)}, {"append txn:t1"}},
        {"new echo on a new day", {}, {waiting("t1", day2)}, {"append day txn:t1"}},
        {"second echo", {waiting("t1", 3000)}, {waiting("t1", 3000), waiting("t2", 3100)}, {"append txn:t2"}},
        {"second echo on a new day",
         {waiting("t1", 3000)},
         {waiting("t1", 3000), waiting("t2", day2)},
         {"append day txn:t2"}},
        {"sending to sent", {waiting("t1", 3000)}, {sent("t1", 3000)}, {"set txn:t1"}},
        {"attachment uploaded", {uploading}, {uploaded}, {"set txn:t1"}},
        {"failure", {waiting("t1", 3000)}, {failed("t1", 3000, true)}, {"set txn:t1"}},
        {"refused for good", {waiting("t1", 3000)}, {failed("t1", 3000, false)}, {"set txn:t1"}},
        {"retry", {failed("t1", 3000, true)}, {waiting("t1", 3000)}, {"set txn:t1"}},
        {"unsent echo edited", {waiting("t1", 3000)}, {edited}, {"set txn:t1"}},
        {"the failed one of two",
         {waiting("t1", 3000), waiting("t2", 3100)},
         {failed("t1", 3000, false), waiting("t2", 3100)},
         {"set txn:t1"}},
        {"cancel", {waiting("t1", 3000)}, {}, {"remove"}},
        {"cancel with its day", {waiting("t1", day2)}, {}, {"remove", "remove"}},
        {"cancel the older of two", {waiting("t1", 3000), waiting("t2", 3100)}, {waiting("t2", 3100)}, {"remove"}},
        {"cancel the first of a new day",
         {waiting("t1", day2), waiting("t2", day2 + 100)},
         {waiting("t2", day2 + 100)},
         {"remove", "set day"}},
        {"cancel the day between two",
         {waiting("t1", 3000), waiting("t2", day2), waiting("t3", 3200)},
         {waiting("t1", 3000), waiting("t3", 3200)},
         {"remove", "remove", "remove"}},
        {"cancel one, add one",
         {waiting("t1", 3000), waiting("t2", 3100)},
         {waiting("t1", 3000), waiting("t3", 3200)},
         {"remove", "append txn:t3"}},
    };
    for (const auto& tc : queue_cases) {
        SCOPED_TRACE(tc.name);
        auto c = client();
        first_sync(c, 6, std::nullopt);
        auto t = live(c);
        t->set_local_echoes(tc.before);
        // Remembers the item ids before the change. An echo that is still queued afterwards must
        // keep its id, while a new one has no earlier id to compare with.
        std::map<std::string, std::string> ids;  // transaction id -> item id
        for (const auto& e : tc.before)
            if (auto item = t->item_by_transaction_id(e.transaction_id)) ids[e.transaction_id] = item->unique_id;
        auto sub = t->subscribe();
        std::vector<TimelineItemPtr> copy = sub.initial;
        t->set_local_echoes(tc.after);
        std::vector<std::string> seen;
        ASSERT_NO_FATAL_FAILURE(drain(sub, copy, seen));
        EXPECT_EQ(seen, tc.batch);
        EXPECT_EQ(copy, t->items());
        for (const auto& e : tc.after) {
            auto item = t->item_by_transaction_id(e.transaction_id);
            ASSERT_TRUE(item) << e.transaction_id;
            if (auto was = ids.find(e.transaction_id); was != ids.end()) {
                EXPECT_EQ(item->unique_id, was->second) << e.transaction_id;
            }
        }
        // A second timeline over the same cache gets the final queue through a whole build. The
        // in-place result has to match it item by item, dividers included, whatever the batches
        // looked like.
        auto fresh = live(c);
        whole_build_with(*fresh, tc.after);
        ASSERT_EQ(t->items().size(), fresh->items().size());
        // The two timelines own different item objects, so content is compared through same_item()
        // and not by pointer.
        for (std::size_t i = 0; i < t->items().size(); ++i)
            EXPECT_TRUE(same_item(*t->items()[i], *fresh->items()[i])) << "index " << i;
    }
}

// Changes applied one by one must give the items a timeline built afresh over the same events
// gives: the same items in the same order, with the same content, reactions and receipts.
TEST_F(Timelines, ChangesAppliedInPlaceMatchAFreshBuild) {
    auto c = client();
    first_sync(c, 8, std::nullopt);
    auto t = live(c);
    std::mt19937 rng(777);
    std::vector<std::string> known;
    for (int i = 0; i < 8; ++i) known.push_back("$n" + std::to_string(i));
    // Ids of edits and reactions, kept apart from `known` so that redactions can aim at them
    // often. Taking back a relation has to restore the target's item, which is harder to do in
    // place than redacting a message.
    std::vector<std::string> relations;
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    // Bob is no member at first, so his messages start without a member event to name them until
    // one of the steps below gives him one.
    const char* senders[] = {kAlice, kMe, kBob};
    std::int64_t ts = 5000;
    int next = 0;
    // What the send queue holds; the echoes whose event came back may stay a while.
    std::vector<LocalEcho> echoes;
    // Transaction ids whose event has arrived. Their echoes may linger in `echoes`, but must not
    // be failed, edited, cancelled or brought back again.
    std::set<std::string> back;
    // The reference timeline loads the same events from the cache and builds the queue whole, so
    // any difference comes from changes applied in place. The comparison runs after each step that
    // calls it, which keeps a mismatch close to its cause.
    auto check = [&] {
        auto fresh = live(c);
        whole_build_with(*fresh, echoes);
        ASSERT_EQ(t->items().size(), fresh->items().size());
        for (std::size_t i = 0; i < t->items().size(); ++i)
            ASSERT_TRUE(same_item(*t->items()[i], *fresh->items()[i])) << "index " << i;
    };
    // Eight messages and at most one event per step give at most 93 timeline events.
    for (int step = 0; step < 85; ++step) {  // the window stays within the 100 events a fresh build loads
        SCOPED_TRACE("step " + std::to_string(step));
        std::string id = "$x" + std::to_string(next++);
        std::string sender = senders[rng() % 3];
        ts += static_cast<std::int64_t>(rng() % 40'000'000);  // crosses days now and then
        json event;
        json receipts = json::array();
        // Values 0 to 7 sync an event or a receipt, 8 and 9 change the queue, and 10 and 11 bring
        // an echo back. If no echo can come back, 10 and 11 fall through to the switch as a
        // message and an edit.
        const unsigned kind = rng() % 12;
        // These pointers refer into `echoes`, so they are valid just until that vector grows or
        // shrinks. Each branch below uses at most one of them before changing the vector.
        std::vector<LocalEcho*> unsent;
        for (auto& x : echoes)
            if (!back.count(x.transaction_id)) unsent.push_back(&x);
        if (kind == 9 || kind == 8) {
            // With nothing unsent the step can only add an echo. Otherwise 0 and 1 add, 2 fails
            // one, 3 retries it, 4 edits it and 5 cancels it.
            const unsigned what = unsent.empty() ? 0 : rng() % 6;
            if (what <= 1) {
                // A message into the queue; now and then one that came back leaves it.
                LocalEcho e;
                e.transaction_id = "t" + id;
                e.event_type = "m.room.message";
                e.content = {{"msgtype", "m.text"}, {"body", "pending " + id}};
                if (rng() % 4 == 0) e.content["m.relates_to"] = {{"m.in_reply_to", {{"event_id", pick(known)}}}};
                // The image content replaces the whole object, including a reply relation set just
                // before, so an echo is a reply or an attachment but not both.
                if (rng() % 4 == 0) {
                    e.content = {{"msgtype", "m.image"}, {"body", "picture " + id}};
                    e.local_file = "/tmp/" + id + ".png";
                }
                e.created_ts = ts;
                echoes.push_back(e);
                if (rng() % 2)
                    std::erase_if(echoes, [&](const LocalEcho& x) { return back.count(x.transaction_id) > 0; });
            } else {
                LocalEcho& e = *unsent[rng() % unsent.size()];
                if (what == 2) {
                    // Failed, for now or for good.
                    e.state.kind = EventSendState::Kind::SendingFailed;
                    e.state.error = make_error(ErrorKind::Network, "down " + id);
                    e.state.is_recoverable = rng() % 2;
                } else if (what == 3) {
                    // Retried, or its upload done.
                    e.state = EventSendState{};
                    if (e.local_file) {
                        e.local_file.reset();
                        e.content["url"] = "mxc://localhost/" + id;
                    }
                } else if (what == 4) {
                    e.content["body"] = "changed " + id;
                } else {
                    // The id is copied because `e` refers into the vector that is about to be
                    // changed, and the comparison inside erase_if would read through it while
                    // elements move.
                    const std::string txn = e.transaction_id;
                    std::erase_if(echoes, [&](const LocalEcho& x) { return x.transaction_id == txn; });
                }
            }
            t->set_local_echoes(echoes);
            ASSERT_NO_FATAL_FAILURE(check());
            continue;
        }
        // Finds the oldest echo that can still return: its event has not arrived yet and its send
        // has not failed. The iterator is valid until `echoes` is changed.
        auto waiting = std::find_if(echoes.begin(), echoes.end(), [&](const LocalEcho& x) {
            return !back.count(x.transaction_id) && x.state.kind != EventSendState::Kind::SendingFailed;
        });
        if (kind >= 10 && waiting != echoes.end()) {
            // Our oldest waiting echo comes back, maybe sent first, maybe let go by the queue first.
            event = message(id, kMe, "back " + id, waiting->created_ts + (rng() % 5 ? 50 : 86'400'000));
            // Copied now, because the echo may be erased before the sync while its id is needed
            // again afterwards.
            const std::string txn = waiting->transaction_id;
            const bool sent = rng() % 2;
            if (sent) {
                waiting->state.kind = EventSendState::Kind::Sent;
                waiting->state.event_id = id;
                t->set_local_echoes(echoes);
            }
            // An echo that was never marked as sent can be matched by its transaction id alone, so
            // the event has to carry it. A sent one knows its event id, and half of the time that
            // must be enough.
            if (!sent || rng() % 2) event["unsigned"] = {{"transaction_id", txn}};
            // The event repeats the echo's reply relation, as a real server would return the
            // content that was sent.
            if (event.contains("content") && waiting->content.contains("m.relates_to"))
                event["content"]["m.relates_to"] = waiting->content["m.relates_to"];
            back.insert(txn);
            known.push_back(id);
            // Restricted to sent echoes: one that was still waiting would count as cancelled if
            // the queue dropped it here.
            if (sent && rng() % 3 == 0) {
                echoes.erase(waiting);
                t->set_local_echoes(echoes);
            }
            // The event may be dated after `ts`, by up to a day. Moving `ts` up keeps later events
            // from being dated before it.
            if (ts < event["origin_server_ts"].get<std::int64_t>()) ts = event["origin_server_ts"].get<std::int64_t>();
            sync(c, {event});
            // Half of the time the queue keeps the echo although its event has arrived. Later
            // steps then run with both present, and the message must still show once.
            if (rng() % 2) {
                std::erase_if(echoes, [&](const LocalEcho& x) { return x.transaction_id == txn; });
                t->set_local_echoes(echoes);
            }
            ASSERT_NO_FATAL_FAILURE(check());
            continue;
        }
        // Kinds 8 and 9 were handled above, so the default case is reached by 7 alone, while 10
        // and 11 come out as 1 and 2.
        switch (kind % 9) {
            case 0:
            case 1:
                event = message(id, sender, "m " + id, ts);
                if (rng() % 3 == 0) event["content"]["m.relates_to"] = {{"m.in_reply_to", {{"event_id", pick(known)}}}};
                known.push_back(id);
                break;
            case 2: {
                std::string target = pick(known);
                event = message(id, rng() % 2 ? kAlice : kMe, "* e", ts);
                event["content"]["m.new_content"] = {{"msgtype", "m.text"}, {"body", "edited " + id}};
                event["content"]["m.relates_to"] = {{"rel_type", "m.replace"}, {"event_id", target}};
                // Edits and reactions go into `relations` and not into `known`, so replies,
                // receipts and further edits aim at messages while redactions can also take back a
                // relation.
                relations.push_back(id);
                break;
            }
            case 3:
                event = {
                    {"event_id", id},
                    {"sender", sender},
                    {"type", "m.reaction"},
                    {"origin_server_ts", ts},
                    {"content",
                     {{"m.relates_to",
                       {{"rel_type", "m.annotation"}, {"event_id", pick(known)}, {"key", rng() % 2 ? "a" : "b"}}}}}};
                relations.push_back(id);
                break;
            case 4:
                // About two redactions in three take back an edit or a reaction, once there is
                // one; the others hit a message, which may have been redacted already.
                event = {{"event_id", id},
                         {"sender", sender},
                         {"type", "m.room.redaction"},
                         {"origin_server_ts", ts},
                         {"content", {{"redacts", rng() % 3 && !relations.empty() ? pick(relations) : pick(known)}}}};
                break;
            case 5:
                // Three senders share two names, so steps often make a name ambiguous or clear
                // again, which changes items of users other than the one in the event.
                event = state_event(id, "m.room.member", sender,
                                    {{"membership", "join"}, {"displayname", rng() % 2 ? "Алиса" : "Боб"}}, ts);
                // state_event() names Alice as the sender, but here each user changes their own
                // profile.
                event["sender"] = sender;
                break;
            // The receipt arrives in the same sync as a new message, so a single update has to
            // both move a reader and extend the list.
            case 6: {
                json receipt = json::object();
                receipt["type"] = "m.receipt";
                receipt["content"][pick(known)]["m.read"][rng() % 2 ? kAlice : kBob]["ts"] = ts;
                receipts.push_back(receipt);
                event = message(id, sender, "with a receipt", ts);
                known.push_back(id);
                break;
            }
            default: {
                json receipt = json::object();
                receipt["type"] = "m.receipt";
                receipt["content"][pick(known)]["m.read"][kBob]["ts"] = ts;
                receipts.push_back(receipt);
                sync(c, {}, false, std::nullopt, receipts);
                // Inside the switch, `continue` moves on to the next step of the loop. The effect
                // of this receipt is therefore compared by the next step that calls check().
                continue;
            }
        }
        sync(c, {event}, false, std::nullopt, receipts);
        ASSERT_NO_FATAL_FAILURE(check());
    }
}

}  // namespace
