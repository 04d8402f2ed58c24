// Timelines of our client against tools/homeserver: what another member does shows up with its
// aggregations; history paginates to the room's start; a focused timeline reaches the live end.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::TestHomeserver;

// Registration in SetUp and the logins below share this value; if the two differed, every
// login_password call would be refused.
constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// Gives each test its own server, its own store directory and two registered members. Tests act
// for a member in two ways: through raw HTTP requests with the access token from registration, or
// through a real client made by login(). The raw way decides exactly what the server holds, and
// the client way is what is being tested.
class TimelineIntegration : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so tests may take a running server and
    // both accounts for granted. No client exists yet; tests log in when they want syncing to
    // begin, which lets them prepare history first.
    void SetUp() override {
        server_ = std::make_unique<TestHomeserver>();
        ASSERT_TRUE(server_->start()) << server_->error();
        alice_ = server_->register_user("alice", kPassword);
        bob_ = server_->register_user("bob", kPassword);
    }
    // The sync services stop before the clients shut down, so no sync loop is still feeding a
    // client that is closing. Both lists may be empty, and this also runs after a failed assertion
    // in the test body.
    void TearDown() override {
        for (auto& s : syncs_) (void)QCoro::waitFor(s->stop());
        for (auto& c : clients_) QCoro::waitFor(c->shutdown());
    }

    // Builds a client with its own store, logs it in and starts its sync, so the caller gets a
    // client that is already receiving. The checks are EXPECT because gtest's ASSERT macros return
    // without a value and do not compile here. The store path depends on the user name alone: a
    // second login of the same user in one test would open the same store.
    std::shared_ptr<mx::Client> login(const std::string& user) {
        mx::ClientBuilder builder;
        builder.homeserver_url(server_->base_url())
            .sqlite_store(std::filesystem::path(dir_.path().toStdString()) / user, mx::SecretString("pass"));
        auto client = QCoro::waitFor(builder.build());
        EXPECT_TRUE(client) << client.error().display();
        auto session = QCoro::waitFor((*client)->login_password(user, mx::SecretString(kPassword), "Kivo test"));
        EXPECT_TRUE(session) << session.error().display();
        auto sync = mx::SyncService::build(*client);
        auto started = QCoro::waitFor(sync->start());
        EXPECT_TRUE(started) << started.error().display();
        // The fixture keeps both objects so that TearDown can stop them; the caller's pointer
        // shares ownership of the client.
        clients_.push_back(*client);
        syncs_.push_back(sync);
        return *client;
    }

    // Only the room id is encoded, since it holds characters such as "!" and ":". The rest is
    // appended as given, so a caller that puts an event id into it must encode that part first.
    std::string path(const std::string& room, const std::string& rest) {
        return "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(room) + rest;
    }
    // Sends an event past our client, straight to the server, and returns its event id, or "" if
    // the answer has none. The counter makes transaction ids t1, t2 and so on; a Matrix server
    // takes a repeated id from the same token for a retry and creates no second event.
    std::string send(const kivo::test::RegisteredUser& who, const std::string& room, const std::string& type,
                     json content) {
        auto answer = server_->request("PUT", path(room, "/send/" + type + "/t" + std::to_string(++txn_)), content,
                                       who.access_token);
        EXPECT_EQ(answer.status, 200) << answer.raw.toStdString();
        return answer.body.value("event_id", "");
    }
    // Alice creates the room and invites Bob, and he joins with his own token. The invitation has
    // to come first because a private_chat room is closed to people who were not invited. On
    // return both are members, whether or not a client of theirs has synced the room yet.
    std::string shared_room() {
        auto created = server_->request("POST", "/_matrix/client/v3/createRoom",
                                        json{{"name", "Chat"}, {"preset", "private_chat"}, {"invite", {bob_.user_id}}},
                                        alice_.access_token);
        EXPECT_EQ(created.status, 200);
        std::string room = created.body.value("room_id", "");
        EXPECT_EQ(server_->request("POST", path(room, "/join"), json::object(), bob_.access_token).status, 200);
        return room;
    }
    // Builds a live timeline by default, or a focused one. A build error is recorded as a test
    // failure and gives nullptr, so a test that expects an error uses TimelineBuilder directly.
    std::shared_ptr<mx::Timeline> timeline(const std::shared_ptr<mx::Client>& client, const std::string& room_id,
                                           mx::TimelineFocus focus = mx::TimelineFocus::live()) {
        std::shared_ptr<mx::Room> room;
        // The room reaches the client through sync, some time after the server has it. The
        // predicate stores what it finds, so the room is set once the wait succeeds.
        EXPECT_TRUE(wait_until([&] { return (room = client->get_room(*mx::RoomId::parse(room_id))) != nullptr; }));
        auto t = QCoro::waitFor(mx::TimelineBuilder(room).with_focus(focus).build());
        EXPECT_TRUE(t) << t.error().display();
        return t ? *t : nullptr;
    }
    // Gives "" for a null item and for an event that is not a message, so wait predicates can
    // compare bodies before the event has arrived. A non-null item must hold an event, as those
    // found by event id do.
    static std::string body_of(const mx::TimelineItemPtr& item) {
        const mx::MessageContent* m = item ? item->event()->message() : nullptr;
        return m ? m->body : "";
    }

    // Members are destroyed in reverse order, so the directory, declared first, is removed last,
    // after the clients whose stores lie in it.
    QTemporaryDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    kivo::test::RegisteredUser alice_, bob_;
    std::vector<std::shared_ptr<mx::Client>> clients_;
    std::vector<std::shared_ptr<mx::SyncService>> syncs_;
    // Shared by all senders and not synchronised: two threads must not call send() at the same
    // time.
    int txn_ = 0;
};

TEST_F(TimelineIntegration, AggregationsFromAnotherMember) {
    std::string room = shared_room();
    auto bob = login("bob");
    std::string hello = send(alice_, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}});
    auto t = timeline(bob, room);
    ASSERT_TRUE(wait_until([&] { return t->item_by_event_id(hello) != nullptr; }));

    // The outer body with the asterisk is the fallback for clients that do not know edits. Waiting
    // below for "hello there" without the asterisk shows that the text comes from m.new_content.
    send(alice_, room, "m.room.message",
         {{"msgtype", "m.text"},
          {"body", "* hello there"},
          {"m.new_content", {{"msgtype", "m.text"}, {"body", "hello there"}}},
          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", hello}}}});
    send(alice_, room, "m.reaction",
         {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", hello}, {"key", "👍"}}}});
    std::string reply = send(
        alice_, room, "m.room.message",
        {{"msgtype", "m.text"}, {"body", "answer"}, {"m.relates_to", {{"m.in_reply_to", {{"event_id", hello}}}}}});
    // The edit, the reaction and the reply may arrive in different sync answers, so one predicate
    // waits until all three have taken effect.
    ASSERT_TRUE(wait_until([&] {
        auto item = t->item_by_event_id(hello);
        return body_of(item) == "hello there" && item->event()->reactions.size() == 1 && t->item_by_event_id(reply);
    }));
    // The reply must carry the details of the message it answers, and with the edit applied:
    // "hello there", not the "hello" first sent.
    auto r = t->item_by_event_id(reply)->event()->msg_like()->in_reply_to;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, mx::InReplyTo::Kind::Ready);
    EXPECT_EQ(r->event->content.value("body", ""), "hello there");

    // Subscribing before the redaction matters: the initial items plus the batches after them must
    // add up to the final list checked at the end.
    auto sub = t->subscribe();
    // Taken before the redaction, to show afterwards that the item was updated in place and not
    // removed and added anew.
    std::string unique = t->item_by_event_id(hello)->unique_id;
    ASSERT_EQ(server_
                  ->request("PUT", path(room, "/redact/" + kivo::test::encode_segment(hello) + "/r1"), json::object(),
                            alice_.access_token)
                  .status,
              200);
    ASSERT_TRUE(wait_until([&] { return t->item_by_event_id(hello)->event()->is_redacted(); }));
    auto item = t->item_by_event_id(hello);
    EXPECT_EQ(item->unique_id, unique);  // same item, new content
    EXPECT_TRUE(item->event()->reactions.empty());
    // Replays the subscription on a copy, as a view would. The loop ends when no batch is waiting,
    // and apply_batch reports a batch that does not fit the list. The result must equal the
    // timeline's own items.
    std::vector<mx::TimelineItemPtr> copy = sub.initial;
    while (auto batch = sub.batches.try_next()) ASSERT_TRUE(mx::apply_batch(copy, *batch));
    EXPECT_EQ(copy, t->items());
}

TEST_F(TimelineIntegration, BackPaginationReachesTheStartAndFocusedTimelineTheLiveEnd) {
    std::string room = shared_room();
    std::vector<std::string> ids;
    // All 60 messages are sent before Bob logs in, so they are history to his client. ids[i] is
    // the message with body i, which the focus checks below rely on.
    for (int i = 0; i < 60; ++i)
        ids.push_back(send(alice_, room, "m.room.message", {{"msgtype", "m.text"}, {"body", std::to_string(i)}}));
    auto bob = login("bob");
    auto t = timeline(bob, room);
    bool start = false;
    // The bound keeps a pagination that never reports the start from hanging the test. Twenty
    // pages of 15 leave room for 300 events, well above the 60 messages and the room's first state
    // events.
    for (int i = 0; i < 20 && !start; ++i) {
        auto page = QCoro::waitFor(t->paginate_backwards(15));
        ASSERT_TRUE(page) << page.error().display();
        start = page->hit_start;
    }
    ASSERT_TRUE(start);
    // Reaching the start also has to be visible in the list: its first item is the virtual start
    // marker and not an event.
    EXPECT_EQ(t->items().front()->virtual_item()->kind, mx::VirtualItem::Kind::TimelineStart);
    for (const auto& id : ids) EXPECT_TRUE(t->item_by_event_id(id)) << id;

    // ids[40] lies 30 messages after the focused one. It must not be loaded yet, or paging
    // forwards would prove nothing.
    auto focused = timeline(bob, room, mx::TimelineFocus::event(*mx::EventId::parse(ids[10]), 6));
    ASSERT_TRUE(focused);
    EXPECT_TRUE(focused->item_by_event_id(ids[10]));
    EXPECT_FALSE(focused->item_by_event_id(ids[40]));
    bool end = false;
    // After ids[10] there are 49 messages, up to ids[59]; at most 20 pages of 10 are asked for.
    for (int i = 0; i < 20 && !end; ++i) {
        auto page = QCoro::waitFor(focused->paginate_forwards(10));
        ASSERT_TRUE(page) << page.error().display();
        // When paging forwards, hit_start reports the end in that direction, here the live end of
        // the room.
        end = page->hit_start;
    }
    ASSERT_TRUE(end);
    EXPECT_TRUE(focused->item_by_event_id(ids.back()));

    // An event the server does not know is NotFound; a focused timeline never writes the cache.
    auto room_handle = bob->get_room(*mx::RoomId::parse(room));
    // Built without the timeline() helper, which would record the expected error as a failure.
    auto missing = QCoro::waitFor(
        mx::TimelineBuilder(room_handle).with_focus(mx::TimelineFocus::event(*mx::EventId::parse("$nope"), 4)).build());
    ASSERT_FALSE(missing);
    EXPECT_EQ(mx::kind_of(missing.error()), mx::ErrorKind::NotFound);
}

// Two of our clients chat: replies, edits, reactions, polls, pins, receipts, typing, redactions.
TEST_F(TimelineIntegration, TwoClientsEverydayOperations) {
    std::string room_id = shared_room();
    auto alice = login("alice");
    auto bob = login("bob");
    auto at = timeline(alice, room_id);
    auto bt = timeline(bob, room_id);
    auto message = [](const std::string& body) { return json{{"msgtype", "m.text"}, {"body", body}}; };
    // Finds an event by the text it shows now, so an edited message is no longer found under its
    // old text. Local echoes are skipped because the tests need the id given by the server. ""
    // means not there yet, which the waits test for.
    auto event_id_of = [](const std::shared_ptr<mx::Timeline>& t, const std::string& body) -> std::string {
        for (const auto& item : t->items())
            if (const mx::EventItem* e = item->event(); e && !e->is_local && e->message() && e->message()->body == body)
                return e->event_id.value_or("");
        return "";
    };

    // Sent through Alice's client but looked up in Bob's timeline, so the wait also proves the
    // delivery from one to the other.
    ASSERT_TRUE(QCoro::waitFor(at->send("m.room.message", message("hello"))));
    std::string hello;
    ASSERT_TRUE(wait_until([&] { return !(hello = event_id_of(bt, "hello")).empty(); }));

    // Bob replies; Alice sees the reply with its details and a mention of her.
    ASSERT_TRUE(QCoro::waitFor(bt->send_reply(message("hi back"), *mx::EventId::parse(hello))));
    std::string reply;
    ASSERT_TRUE(wait_until([&] { return !(reply = event_id_of(at, "hi back")).empty(); }));
    auto reply_item = at->item_by_event_id(reply)->event();
    ASSERT_TRUE(reply_item->msg_like()->in_reply_to);
    EXPECT_EQ(reply_item->msg_like()->in_reply_to->kind, mx::InReplyTo::Kind::Ready);
    // The content given to send_reply names nobody, so the mention of Alice must have been added
    // when the reply was made.
    ASSERT_TRUE(reply_item->message()->mention_user_ids);
    EXPECT_EQ(*reply_item->message()->mention_user_ids, std::vector<std::string>{alice_.user_id});

    // Alice edits her sent message; Bob reacts, then takes the reaction back.
    ASSERT_TRUE(QCoro::waitFor(at->edit(*mx::EventId::parse(hello), message("hello, Bob"))));
    ASSERT_TRUE(wait_until([&] { return body_of(bt->item_by_event_id(hello)) == "hello, Bob"; }));
    ASSERT_TRUE(QCoro::waitFor(bt->toggle_reaction(*mx::EventId::parse(hello), "👍")));
    ASSERT_TRUE(wait_until([&] {
        auto item = at->item_by_event_id(hello);
        return item->event()->reactions.size() == 1 && item->event()->reactions[0].senders.size() == 1 &&
               item->event()->reactions[0].senders[0].user_id == bob_.user_id;
    }));
    // Bob's own timeline may first show his reaction as a local one. The second toggle should take
    // back a reaction the server has confirmed, so the test waits for that state.
    ASSERT_TRUE(wait_until([&] {
        auto item = bt->item_by_event_id(hello);
        return !item->event()->reactions.empty() && !item->event()->reactions[0].senders[0].is_local;
    }));
    // The same key again removes the reaction; with its only sender gone, the whole entry must
    // vanish from Alice's list.
    ASSERT_TRUE(QCoro::waitFor(bt->toggle_reaction(*mx::EventId::parse(hello), "👍")));
    ASSERT_TRUE(wait_until([&] { return at->item_by_event_id(hello)->event()->reactions.empty(); }));

    // A poll: Bob votes; his forged end changes nothing; Alice's end counts.
    auto poll_content = mx::make_poll_start_content("Lunch?", {"Pizza", "Soup"}, mx::PollState::Kind::Disclosed, 1);
    ASSERT_TRUE(poll_content);
    ASSERT_TRUE(QCoro::waitFor(at->send("org.matrix.msc3381.poll.start", *poll_content)));
    std::string poll;
    // Returns the first poll in the timeline, which is the only one in this room, or nullptr
    // before it arrives. As a side effect it writes the poll's event id to the variable above. The
    // pointer leads into a timeline item that later updates may replace, so callers ask again each
    // time instead of keeping it.
    auto poll_state = [&](const std::shared_ptr<mx::Timeline>& t) -> const mx::PollState* {
        for (const auto& item : t->items())
            if (const mx::EventItem* e = item->event(); e && !e->is_local && e->msg_like())
                if (const auto* p = std::get_if<mx::PollState>(&e->msg_like()->kind)) {
                    poll = e->event_id.value_or("");
                    return p;
                }
        return nullptr;
    };
    // This wait also fills in the poll's id, so the reference below has to be built after it.
    ASSERT_TRUE(wait_until([&] { return poll_state(bt) != nullptr; }));
    auto bob_room = bob->get_room(*mx::RoomId::parse(room_id));
    auto reference = json{{"rel_type", "m.reference"}, {"event_id", poll}};
    ASSERT_TRUE(QCoro::waitFor(bob_room->send_raw(
        "org.matrix.msc3381.poll.response",
        json{{"org.matrix.msc3381.poll.response", {{"answers", {"a2"}}}}, {"m.relates_to", reference}})));
    ASSERT_TRUE(QCoro::waitFor(
        bob_room->send_raw("org.matrix.msc3381.poll.end", json{{"org.matrix.msc3381.poll.end", json::object()},
                                                               {"org.matrix.msc1767.text", "ended"},
                                                               {"m.relates_to", reference}})));
    // The voters under "a2" must be exactly Bob, which also rules out a vote counted twice.
    ASSERT_TRUE(wait_until([&] {
        auto p = poll_state(at);
        return p && p->votes.count("a2") && p->votes.at("a2") == std::vector<std::string>{bob_.user_id};
    }));
    EXPECT_FALSE(poll_state(at)->end_time);
    auto alice_room = alice->get_room(*mx::RoomId::parse(room_id));
    ASSERT_TRUE(QCoro::waitFor(
        alice_room->send_raw("org.matrix.msc3381.poll.end", json{{"org.matrix.msc3381.poll.end", json::object()},
                                                                 {"org.matrix.msc1767.text", "ended"},
                                                                 {"m.relates_to", reference}})));
    // Checked in Bob's timeline, so Alice's end has to travel through the server and be accepted
    // by the other client.
    ASSERT_TRUE(wait_until([&] { return poll_state(bt) && poll_state(bt)->end_time.has_value(); }));

    // Pins, receipts and typing reach the other side.
    ASSERT_TRUE(QCoro::waitFor(alice_room->set_pinned(*mx::EventId::parse(hello), true)));
    ASSERT_TRUE(QCoro::waitFor(alice_room->set_pinned(*mx::EventId::parse(hello), true)));  // no change, no request
    // The exact comparison also covers the repeated pin: a list holding the event twice would not
    // match.
    ASSERT_TRUE(wait_until([&] {
        auto pins = bob_room->info()->pinned_event_ids;
        return pins && *pins == std::vector<std::string>{hello};
    }));
    // The result has two layers, both checked: whether the call succeeded, and the bool it
    // returns.
    auto marked = QCoro::waitFor(bt->mark_as_read(mx::ReceiptType::Read));
    ASSERT_TRUE(marked) << marked.error().display();
    EXPECT_TRUE(*marked);
    // The receipt belongs to the newest event Bob read, which need not be one whose id the test
    // holds, so every event item is searched.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& item : at->items())
            if (const mx::EventItem* e = item->event())
                for (const auto& r : e->read_receipts)
                    if (r.user_id == bob_.user_id) return true;
        return false;
    }));
    // Subscribed before Alice starts typing, so that the notice cannot come and go unseen.
    auto typing = bob_room->subscribe_to_typing_notifications();
    ASSERT_TRUE(QCoro::waitFor(alice_room->typing_notice(true)));
    // Each try takes all waiting updates and looks for one that names Alice alone; other updates
    // before it are passed over.
    ASSERT_TRUE(wait_until([&] {
        while (auto users = typing.try_next())
            if (*users == std::vector<std::string>{alice_.user_id}) return true;
        return false;
    }));

    // Bob takes his reply back; Alice sees it redacted.
    ASSERT_TRUE(QCoro::waitFor(bt->redact(*mx::EventId::parse(reply))));
    ASSERT_TRUE(wait_until([&] { return at->item_by_event_id(reply)->event()->is_redacted(); }));
}

}  // namespace

namespace {

// A room the person marked unread is read again only once the flag is cleared at the server, also
// when the receipts are already at its newest event.
TEST_F(TimelineIntegration, MarkAsReadClearsTheMarkedUnreadFlagAtTheServer) {
    // The second pass is the harder case: with the receipts already at the newest event, a client
    // that looks only at receipts would find nothing to do and leave the flag set.
    for (const bool receipts_at_latest : {false, true}) {
        SCOPED_TRACE(receipts_at_latest ? "receipts at the newest event" : "receipts behind");
        std::string room = shared_room();
        std::string hello = send(alice_, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "hello"}});
        if (receipts_at_latest) {
            ASSERT_EQ(server_
                          ->request("POST", path(room, "/read_markers"),
                                    json{{"m.fully_read", hello}, {"m.read", hello}}, bob_.access_token)
                          .status,
                      200);
        }
        // The same account data address serves to set the flag before the client looks and to read
        // it back afterwards.
        const std::string flag = "/_matrix/client/v3/user/" + kivo::test::encode_segment(bob_.user_id) + "/rooms/" +
                                 kivo::test::encode_segment(room) + "/account_data/m.marked_unread";
        ASSERT_EQ(server_->request("PUT", flag, json{{"unread", true}}, bob_.access_token).status, 200);

        // The first pass logs in and the second reuses that client, since another login would open
        // the store already in use.
        auto bob = clients_.empty() ? login("bob") : clients_.front();
        auto t = timeline(bob, room);
        // Both the message and the flag must have synced before the room is marked as read;
        // otherwise the call would run on a state where the client does not know of the flag.
        ASSERT_TRUE(wait_until([&] {
            auto r = bob->get_room(*mx::RoomId::parse(room));
            return t->item_by_event_id(hello) && r->info()->is_marked_unread;
        }));
        auto marked = QCoro::waitFor(t->mark_as_read(mx::ReceiptType::Read));
        ASSERT_TRUE(marked) << marked.error().display();
        // Asked of the server and not of the client, whose own state could change without any
        // request being sent.
        EXPECT_EQ(server_->request("GET", flag, nullptr, bob_.access_token).body, json::parse(R"({"unread":false})"));
    }
}

}  // namespace

namespace {

// Lists the ids of the event rows in order. Virtual items are left out, so a moved divider or
// marker does not count as a difference, and an event without an id gives "".
std::vector<std::string> event_ids(const std::vector<mx::TimelineItemPtr>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items)
        if (const mx::EventItem* e = item->event()) ids.push_back(e->event_id.value_or(""));
    return ids;
}

// Another member sends a burst of events that fold into older messages (far more than one sync
// holds, so the sync is limited and the window starts again): the open timeline keeps showing
// the room's messages all along and ends with the burst applied.
TEST_F(TimelineIntegration, ABurstOfRelationsNeverEmptiesTheOpenTimeline) {
    // One kind of burst: content builds the i-th event, counted from 0, and applied tells from the
    // target item whether the whole burst has taken effect. A change of count must be matched in
    // the predicate.
    struct Case {
        const char* what;
        int count;
        std::function<json(const std::string& target, int i)> content;
        const char* type;
        std::function<bool(const mx::EventItem&)> applied;
    };
    const std::vector<Case> cases = {
        {"1,000 edits", 1000,
         [](const std::string& target, int i) {
             // The last edit has i = 999 and must win, hence the "edit 999" awaited below.
             const std::string body = "edit " + std::to_string(i);
             return json{{"msgtype", "m.text"},
                         {"body", "* " + body},
                         {"m.new_content", {{"msgtype", "m.text"}, {"body", body}}},
                         {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}};
         },
         "m.room.message", [](const mx::EventItem& e) { return e.message() && e.message()->body == "edit 999"; }},
        {"1,000 reactions", 1000,
         [](const std::string& target, int i) {
             // Each reaction has its own key, k0 to k999. Reactions are grouped by key, so 1,000
             // entries mean that none was lost.
             return json{{"m.relates_to",
                          {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "k" + std::to_string(i)}}}};
         },
         "m.reaction", [](const mx::EventItem& e) { return e.reactions.size() == 1000; }},
        {"400 poll responses", 400,
         [](const std::string& target, int i) {
             // All responses come from Alice, and a voter's latest one counts: 399 votes for a1,
             // then the one with i = 399 for a2. In the end a2 must have a vote and a1 none.
             return json{{"org.matrix.msc3381.poll.response", {{"answers", {i == 399 ? "a2" : "a1"}}}},
                         {"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", target}}}};
         },
         "org.matrix.msc3381.poll.response",
         [&](const mx::EventItem& e) {
             const auto* poll = e.msg_like() ? std::get_if<mx::PollState>(&e.msg_like()->kind) : nullptr;
             return poll && poll->votes.count("a2") && !poll->votes.count("a1");
         }},
    };
    auto bob = login("bob");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string room = shared_room();
        auto poll = mx::make_poll_start_content("Lunch?", {"Pizza", "Soup"}, mx::PollState::Kind::Disclosed, 1);
        ASSERT_TRUE(poll);
        const bool polling = std::string(c.type) == "org.matrix.msc3381.poll.response";
        // Poll responses need a poll to refer to; the other two cases need a plain message.
        std::string target = polling ? send(alice_, room, "org.matrix.msc3381.poll.start", *poll)
                                     : send(alice_, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "first"}});
        std::string last;
        // Eight messages follow the target, so the burst changes an older row and not the newest
        // one.
        for (int i = 0; i < 8; ++i)
            last = send(alice_, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "m" + std::to_string(i)}});
        auto t = timeline(bob, room);
        ASSERT_TRUE(t);
        ASSERT_TRUE(wait_until([&] { return t->item_by_event_id(last) != nullptr; }));
        bool start = false;
        // Loads the room to its start first. The list taken afterwards is then complete, and later
        // loading of history cannot pass for a change made by the burst.
        for (int i = 0; i < 10 && !start; ++i) {
            auto page = QCoro::waitFor(t->paginate_backwards(40));
            ASSERT_TRUE(page) << page.error().display();
            start = page->hit_start;
        }
        ASSERT_TRUE(start);
        const auto before = event_ids(t->items());
        // The target and the eight messages after it make nine rows; events about the room itself
        // may add more.
        ASSERT_GE(before.size(), 9u);

        auto sub = t->subscribe();
        std::vector<mx::TimelineItemPtr> shown = sub.initial;
        // Holds the lowest number of event rows seen after any batch. A list emptied and filled
        // again would look right at the end, but this would still show the dip.
        std::size_t fewest = before.size();
        // Called from the wait predicates on this thread only, so the subscription and the copied
        // list need no lock.
        auto follow = [&] {
            while (auto batch = sub.batches.try_next()) {
                EXPECT_TRUE(mx::apply_batch(shown, *batch));
                fewest = std::min(fewest, event_ids(shown).size());
            }
        };
        // The burst comes from another thread, as fast as the server takes it, while this one
        // runs the client; slow sync answers gather more of it than one answer holds.
        ASSERT_EQ(server_
                      ->request("POST", "/_test/delay",
                                json{{"path_prefix", "/_matrix/client/v3/sync"}, {"count", 12}, {"ms", 250}})
                      .status,
                  200);
        // Atomic because the burst thread writes it while this thread reads it.
        std::atomic<bool> sent{false};
        // The thread uses references to locals of this loop pass and so must be joined before the
        // pass ends. Until then it alone calls send(), which keeps the transaction counter to one
        // thread at a time.
        std::thread burst([&] {
            for (int i = 0; i < c.count; ++i) send(alice_, room, c.type, c.content(target, i));
            sent = true;
        });
        // EXPECT and not ASSERT: a fatal failure would leave the function before the join, and
        // destroying a thread that can still be joined ends the whole program. The limit is raised
        // because the server has to take up to 1,000 requests.
        EXPECT_TRUE(wait_until(
            [&] {
                follow();
                return sent.load();
            },
            240000));
        burst.join();
        // Done when the target shows the final state and the event rows are the same as before, in
        // the same order: the relations fold into the target and add no rows.
        ASSERT_TRUE(wait_until([&] {
            follow();
            auto item = t->item_by_event_id(target);
            return item && c.applied(*item->event()) && event_ids(t->items()) == before;
        }));
        EXPECT_EQ(fewest, before.size()) << "no batch takes the messages away";
        // The copy kept only through batches must match the timeline, so a view following the
        // subscription ends up with the same list.
        EXPECT_EQ(shown, t->items());

        // Opened again, on a cache whose newest events are all relations: it pages back by itself.
        auto reopened = timeline(bob, room);
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(wait_until([&] {
            auto item = reopened->item_by_event_id(target);
            return item && c.applied(*item->event()) && event_ids(reopened->items()) == before;
        })) << event_ids(reopened->items()).size()
            << " rows";
    }
}

// A member coming or renamed after what was read shows no read marker; someone writing does.
// Lines about the room name their sender as they were called then.
TEST_F(TimelineIntegration, MemberChangesAndStateLinesAfterARename) {
    std::string room = shared_room();
    // Changes Alice's profile name, which reaches the room as a change of her membership event. An
    // ASSERT inside the lambda leaves only the lambda, not the test.
    auto set_name = [&](const std::string& name) {
        ASSERT_EQ(
            server_
                ->request("PUT",
                          "/_matrix/client/v3/profile/" + kivo::test::encode_segment(alice_.user_id) + "/displayname",
                          json{{"displayname", name}}, alice_.access_token)
                .status,
            200);
    };
    // The order of the next steps is the test: first name, room renamed, message read by Bob,
    // second name. The room line thus dates from the first name, and the only thing after the read
    // position is the rename.
    set_name("Лена Смирнова");
    auto renamed_room = server_->request("PUT", path(room, "/state/m.room.name/"), json{{"name", "Кухня"}},
                                         alice_.access_token);
    ASSERT_EQ(renamed_room.status, 200);
    const std::string room_name_event = renamed_room.body.value("event_id", "");
    std::string read = send(alice_, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "read"}});
    ASSERT_EQ(server_
                  ->request("POST", path(room, "/read_markers"), json{{"m.fully_read", read}, {"m.read", read}},
                            bob_.access_token)
                  .status,
              200);
    set_name("Лена Новикова");

    auto bob = login("bob");
    auto t = timeline(bob, room);
    auto has_marker = [&] {
        return std::any_of(t->items().begin(), t->items().end(), [](const mx::TimelineItemPtr& i) {
            return i->virtual_item() && i->virtual_item()->kind == mx::VirtualItem::Kind::ReadMarker;
        });
    };
    auto profile_change = [&] {
        return std::any_of(t->items().begin(), t->items().end(), [](const mx::TimelineItemPtr& i) {
            return i->event() && std::holds_alternative<mx::ProfileChange>(i->event()->content);
        });
    };
    // Waits until the rename is in the list and has reached the sender's profile. Without this,
    // the check for no marker would also pass on a timeline that has not received the rename.
    ASSERT_TRUE(wait_until([&] {
        auto item = t->item_by_event_id(room_name_event);
        return item && profile_change() && item->event()->sender_profile.display_name == "Лена Новикова";
    }));
    EXPECT_FALSE(has_marker()) << "a member renamed after the read event is no news";
    // The two names differ on purpose: sender_profile follows the current name, while
    // sender_name_then keeps the one in use when the event was sent.
    EXPECT_EQ(t->item_by_event_id(room_name_event)->event()->sender_name_then, "Лена Смирнова");

    // Live too: a rename while the room is open, then a message.
    set_name("Лена Петрова");
    ASSERT_TRUE(wait_until([&] {
        auto item = t->item_by_event_id(room_name_event);
        return item->event()->sender_profile.display_name == "Лена Петрова";
    }));
    EXPECT_FALSE(has_marker());
    // Two renames later the line still has the first name, not the one just before the latest
    // change.
    EXPECT_EQ(t->item_by_event_id(room_name_event)->event()->sender_name_then, "Лена Смирнова");
    std::string news = send(alice_, room, "m.room.message", {{"msgtype", "m.text"}, {"body", "news"}});
    // The message is the first thing after the read position that counts as news, so the marker
    // has to appear now.
    ASSERT_TRUE(wait_until([&] { return t->item_by_event_id(news) && has_marker(); }));
    EXPECT_FALSE(t->item_by_event_id(news)->event()->sender_name_then) << "a message after the rename: the name now";
}

}  // namespace
