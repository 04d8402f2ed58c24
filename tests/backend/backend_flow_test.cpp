// Each backend operation against tools/homeserver: our signed-in client as "alice", other people
// and alice's second device through plain HTTP.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <functional>

#include <qcoro/qcorotask.h>

#include "backend/marked_unread.h"
#include "backend/notifications.h"
#include "backend/room_list.h"
#include "backend/room_ops.h"
#include "backend/send.h"
#include "backend/timeline.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/sync_service.h"
#include "session/login.h"
#include "signed_in_test.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::backend;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;

namespace {

// The library's item ids of an event and of a local echo; the texts are valid ids.
mx::ItemId event_item(const std::string& event_id) { return *mx::EventId::parse(event_id); }
mx::ItemId echo_item(const std::string& transaction_id) { return *mx::TransactionId::parse(transaction_id); }

using kivo::test::wait_until;

// What the timeline tests show of an item: enough to compare lists position for position.
struct Row {
    // Set for every item, so rows that carry no message can still be told apart when two lists are
    // compared.
    std::string unique_id;
    std::string body;
    friend bool operator==(const Row&, const Row&) = default;
};

// Has the shape of a TimelineMapper, hence the unused string. An item that is not an event, or an
// event without a message, keeps an empty body, which is why tests that look at texts skip or
// ignore empty rows.
Row row_of(const mx::TimelineItemPtr& item, const std::string&) {
    Row r{item->unique_id, {}};
    if (const auto* e = item->event())
        if (const auto* m = e->message()) r.body = m->body;
    return r;
}

using Opened = BasicOpenedTimeline<Row>;

class Backend : public kivo::test::SignedInTest {
protected:
    // The opened timelines go first, while the base fixture is still set up; its own teardown runs
    // only after that.
    void TearDown() override {
        opened_.clear();
        SignedInTest::TearDown();
    }

    // The token decides who creates the room, and the creator is its first member. Tests rely on
    // this for who may later rename, pin or put a tombstone.
    std::string create_room(const std::string& token, json body) {
        return call("POST", "/_matrix/client/v3/createRoom", body, token)["room_id"].get<std::string>();
    }
    // Sends through plain HTTP, so our client learns of the event only by syncing. The returned
    // event id exists at the server at once, but a test must still wait before it expects the
    // event in the client.
    std::string send(const std::string& token, const std::string& room, const json& content,
                     const std::string& type = "m.room.message") {
        // A server takes a repeated transaction id from the same device as a retry and answers
        // with the earlier event. One counter for the whole process gives t1, t2, t3 and so on, so
        // two equal messages still become two events.
        static std::atomic<int> txn{0};
        // The room id holds '!' and ':' and is therefore encoded. The type goes in as it is, so it
        // must already fit in a path segment.
        auto path = "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/" + type + "/t" + std::to_string(++txn);
        return call("PUT", path, content, token)["event_id"].get<std::string>();
    }
    std::string say(const std::string& token, const std::string& room, const std::string& body) {
        return send(token, room, json{{"msgtype", "m.text"}, {"body", body}});
    }
    // Also serves to accept an invite. Membership belongs to the user, not the device: a join with
    // the second device's token makes our client a member too, once it has synced.
    void join(const std::string& token, const std::string& room) {
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), token);
    }
    // With dir=b the server lists from the newest event back, and only 50 of them. Bob's token
    // does the reading, so bob has to be a member of the room.
    json messages(const std::string& room) {
        return call("GET", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/messages?dir=b&limit=50", nullptr,
                    bob_.access_token)["chunk"];
    }
    // The newest event of `room` (seen by bob) that `pick` accepts.
    std::optional<json> find_event(const std::string& room, const std::function<bool(const json&)>& pick) {
        // The list starts at the newest event, so the first match is the newest one. An event
        // pushed back by 50 later ones is no longer found and gives nullopt.
        for (const auto& e : messages(room))
            if (pick(e)) return e;
        return std::nullopt;
    }
    // Waits until our own client has synced the room and `pred` accepts its info; without `pred`,
    // knowing the room is enough. `pred` is copied into the task and evaluated there, so
    // predicates capture what they need by value.
    bool client_knows(const std::string& room_id, const std::function<bool(const mx::RoomInfo&)>& pred = {}) {
        return wait_until([&] {
            auto client = session_->client;
            return run([client, room_id, pred]() -> QCoro::Task<bool> {
                // Looked up again on each poll: the room may be unknown at first, and then the
                // poll simply yields false.
                auto room = find_room(*client, room_id);
                co_return room && (!pred || pred(*(*room)->info()));
            });
        });
    }
    // A room of bob's that alice joined, with `n` messages of bob's.
    std::string shared_room(int n = 0) {
        // Bob is the creator and alice an ordinary invited member; the rank checks and the tests
        // where bob changes the room's state build on this.
        auto room = create_room(bob_.access_token, json{{"name", "Общая"}, {"invite", json::array({alice_})}});
        join(alice2_.access_token, room);
        std::string last;
        for (int i = 0; i < n; ++i) last = say(bob_.access_token, room, "msg " + std::to_string(i));
        // Joined, and synced up to the last message: a timeline opened now starts with all of them.
        EXPECT_TRUE(client_knows(room, [last](const mx::RoomInfo& i) {
            const auto* latest = std::get_if<mx::latest::Remote>(&i.latest_event);
            // With n = 0 `last` is empty and being joined is enough. With n = 3 the latest event
            // must be the one of "msg 2"; a latest event of another kind leaves the pointer null,
            // and the wait goes on.
            return i.state == mx::RoomState::Joined &&
                   (last.empty() || (latest && latest->event.value("event_id", "") == last));
        }));
        return room;
    }
    // Opens a live timeline that maps items with row_of and keeps it in opened_ until teardown.
    // Callers may copy the `timeline` pointer out, or hold the reference to read `updates`.
    Opened& open(const std::string& room) {
        auto client = session_->client;
        auto opened = run([client, room]() -> QCoro::Task<kivo::Result<Opened>> {
            // Named locals live in the coroutine frame until the awaited call has finished, so the
            // call may refer to them all that time. The empty on_batch means no callback.
            TimelineMapper<Row> map = row_of;
            std::function<void(const ListBatch<Row>&)> on_batch;
            co_return co_await open_room_timeline<Row>(client, room, map, on_batch);
        });
        // The text after << is evaluated only when the check fails, so error() is not touched on a
        // result that holds a value. The same pattern is used throughout.
        EXPECT_TRUE(opened) << opened.error().display();
        opened_.push_back(std::make_unique<Opened>(std::move(*opened)));
        return *opened_.back();
    }
    // Reads the timeline inside a client task and brings back plain rows, which the test can then
    // compare without touching the library's objects. Tests use it as the reference for what a
    // receiver has put together from batches.
    std::vector<Row> items_of(const std::shared_ptr<mx::Timeline>& timeline) {
        return run([timeline]() -> QCoro::Task<std::vector<Row>> {
            std::vector<Row> rows;
            for (const auto& item : timeline->items()) rows.push_back(row_of(item, {}));
            co_return rows;
        });
    }

    // Held through pointers so that the reference returned by open() stays valid when a later
    // open() makes the vector grow.
    std::vector<std::unique_ptr<Opened>> opened_;
};

// The receiving side of a list stream: `list` is what a view would show after applying the batches
// in the order they arrived.
template <class Entry>
struct Shown {
    std::vector<Entry> list;
    int batches = 0;
    // Applies what arrived; false when an edit did not fit.
    bool drain(kivo::Channel<ListBatch<Entry>>& updates) {
        // Takes only what is already there and does not wait, so an empty channel returns true and
        // leaves the list unchanged. Tests therefore call it from within wait_until.
        while (auto batch = updates.try_next()) {
            ++batches;
            // Stops at the first edit that does not fit. That batch is already taken out of the
            // channel, while later ones stay there for the next call.
            if (!kivo::content::apply_list_splices(*batch, list)) return false;
        }
        return true;
    }
};

}  // namespace

// Walks one list through a chain of server changes. Each step waits for its effect before the next
// begins, since one sync could otherwise fold two changes together and hide the state between
// them.
TEST_F(Backend, RoomListFollowsInvitesJoinsRenamesLeavesAndUpgrades) {
    auto stream = start_room_list(rt(), session_->sync_service);
    Shown<kivo::content::RoomEntry> shown;
    // The pointer goes into shown.list and is good only until the next drain, so every predicate
    // looks the room up again.
    auto find = [&](const std::string& id) -> const kivo::content::RoomEntry* {
        for (const auto& e : shown.list)
            if (e.room_id == id) return &e;
        return nullptr;
    };
    // Drains before each look at the list, and requires every edit on the way to fit, not just the
    // final state to be right.
    auto until = [&](const std::function<bool()>& pred) {
        return wait_until([&] {
            EXPECT_TRUE(shown.drain(stream.updates));
            return pred();
        });
    };

    auto room = create_room(bob_.access_token, json{{"name", "Первая"}, {"invite", json::array({alice_})}});
    // Seen as an invite before alice joins; without this wait the room might first show up already
    // joined.
    ASSERT_TRUE(until([&] { return find(room) && find(room)->is_invite; }));
    join(alice2_.access_token, room);
    ASSERT_TRUE(until([&] { return find(room) && !find(room)->is_invite; }));
    // The path ends in a slash because the state key of the name event is empty. Bob created the
    // room and may rename it.
    call("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/state/m.room.name/", json{{"name", "Вторая"}},
         bob_.access_token);
    ASSERT_TRUE(until([&] { return find(room) && find(room)->name == "Вторая"; }));

    auto gone = create_room(alice2_.access_token, json{{"name", "Уйду"}});
    ASSERT_TRUE(until([&] { return find(gone) != nullptr; }));
    call("POST", "/_matrix/client/v3/rooms/" + encode_segment(gone) + "/leave", json::object(), alice2_.access_token);
    // A room that alice has left is not kept in the list in any form, so find gives null again.
    ASSERT_TRUE(until([&] { return find(gone) == nullptr; }));

    // An upgrade: the old room goes once alice is in the new one.
    auto old_room = create_room(alice2_.access_token, json{{"name", "Старая"}});
    auto new_room = create_room(bob_.access_token, json{{"name", "Новая"}, {"invite", json::array({alice_})}});
    // Both must be listed before the tombstone: the old room as joined, the new one as an invite.
    // Otherwise a missing room below could just mean that it had not arrived yet.
    ASSERT_TRUE(until([&] { return find(old_room) && find(new_room); }));
    call("PUT", "/_matrix/client/v3/rooms/" + encode_segment(old_room) + "/state/m.room.tombstone/",
         json{{"body", "moved"}, {"replacement_room", new_room}}, alice2_.access_token);
    // Only invited to the replacement: both stay.
    say(alice2_.access_token, old_room, "after the tombstone");
    // The message was sent after the tombstone, so once its text is in the preview the tombstone
    // has been synced as well. Only then does the old room still being listed prove something.
    ASSERT_TRUE(
        until([&] { return find(old_room) && find(old_room)->preview.str().find("after") != std::string::npos; }));
    EXPECT_TRUE(find(new_room));
    join(alice2_.access_token, new_room);
    // Checked in one predicate, because the old room's removal and the new room's change from
    // invite to joined may come in different batches.
    ASSERT_TRUE(until([&] { return !find(old_room) && find(new_room) && !find(new_room)->is_invite; }));
    // The first room has no part in the upgrade and must not be removed with the old one.
    EXPECT_TRUE(find(room));

    // The view going away ends the task at its next batch.
    stream.updates = kivo::Channel<RoomListUpdate>();
    // Changes the list once more, which gives the task a batch to send with no receiver left.
    say(alice2_.access_token, room, "nobody listens");
}

// Breaks the receiver's copy on purpose, sees that an edit no longer applies, and recovers by
// asking for the whole list.
TEST_F(Backend, RoomListResendsTheWholeListWhenTheReceiverLostStep) {
    auto a = shared_room();
    auto b = shared_room();
    auto stream = start_room_list(rt(), session_->sync_service);
    Shown<kivo::content::RoomEntry> shown;
    // Both rooms have to be in the copy first, so that the next change comes as an edit to a list
    // of two.
    ASSERT_TRUE(wait_until([&] { return shown.drain(stream.updates) && shown.list.size() == 2; }));
    shown.list.clear();  // lost step: the next edit cannot fit
    say(bob_.access_token, a, "moves a to the top");
    // The wait ends on the failure: it succeeds as soon as drain reports an edit that has no place
    // in the emptied list.
    ASSERT_TRUE(wait_until([&] { return !shown.drain(stream.updates); }));
    // Goes through the stream's control side, not its update channel. The sender cannot know that
    // the receiver's copy is broken until it is told.
    stream.control.request_resend();
    // Emptied again so that two rooms at the end can only come from what arrives from here on. An
    // old edit that fails to fit costs one poll, and the next one continues.
    shown.list.clear();
    ASSERT_TRUE(wait_until([&] { return shown.drain(stream.updates) && shown.list.size() == 2; }));
    // Room a has the newest message, sent after b was created, so a full list in current order
    // starts with it.
    EXPECT_EQ(shown.list[0].room_id, a);
    EXPECT_EQ(shown.list[1].room_id, b);
}

// The first batch is taken by hand instead of through drain, because its form matters here and not
// only its result.
TEST_F(Backend, LiveTimelineStartsWithOneResetThenFollowsChanges) {
    auto room = shared_room(3);
    auto& opened = open(room);
    std::optional<ListBatch<Row>> first;
    ASSERT_TRUE(wait_until([&] { return (first = opened.updates.try_next()).has_value(); }));
    // One Reset carries all the items at once, so a receiver can start from an empty list without
    // knowing anything about earlier edits.
    ASSERT_EQ(first->size(), 1u);
    ASSERT_TRUE(std::holds_alternative<kivo::content::ListSplice<Row>::Reset>((*first)[0].edit));
    Shown<Row> shown;
    ASSERT_TRUE(kivo::content::apply_list_splices(*first, shown.list));
    // shared_room has waited for the last message, so the timeline is not expected to change
    // between the batch and this reading. Rows are compared by id and body, in order.
    EXPECT_EQ(shown.list, items_of(opened.timeline));

    say(bob_.access_token, room, "новое");
    ASSERT_TRUE(wait_until([&] {
        EXPECT_TRUE(shown.drain(opened.updates));
        // The emptiness check comes first since back() on an empty vector is undefined.
        return !shown.list.empty() && shown.list.back().body == "новое";
    }));
    // Compares the whole list again after the edits: a new message may bring more changes than one
    // appended row, and these must have landed in the same places.
    EXPECT_EQ(shown.list, items_of(opened.timeline));

    auto client = session_->client;
    auto unknown = run([client]() -> QCoro::Task<kivo::Result<Opened>> {
        TimelineMapper<Row> map = row_of;
        // Well formed but unknown to the client, so the error comes from looking the room up and
        // not from parsing the id.
        std::string id = "!nope:localhost";
        std::function<void(const ListBatch<Row>&)> on_batch;
        co_return co_await open_room_timeline<Row>(client, id, map, on_batch);
    });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "комната не найдена");
    auto bad_event = run([client, room]() -> QCoro::Task<kivo::Result<Opened>> {
        TimelineMapper<Row> map = row_of;
        // Event ids start with '$'. This text cannot be parsed as one, and opening must return an
        // error even though the room exists.
        std::string event = "no-sigil";
        co_return co_await open_event_timeline<Row>(client, room, event, map);
    });
    EXPECT_FALSE(bad_event);
}

// Follows messages from send_text_message and edit_message to what the server stores. Success only
// says that the message was accepted for sending, so each result is polled for at the server.
TEST_F(Backend, SendingMarkdownPlainRepliesAndEditsOfSentEvents) {
    auto room = shared_room(1);
    auto& opened = open(room);
    auto timeline = opened.timeline;
    // The room holds a single message at this point, so the type alone is enough to find bob's.
    auto bob_event = find_event(room, [](const json& e) { return e.value("type", "") == "m.room.message"; });
    ASSERT_TRUE(bob_event);
    const std::string target = (*bob_event)["event_id"];

    auto sent = run([timeline]() -> QCoro::Task<kivo::Result<void>> {
        // Unsorted and with a duplicate on purpose: the server must see @a:x and @b:x, each once
        // and in that order.
        std::vector<std::string> mentioned{"@b:x", "@a:x", "@b:x"};
        std::string body = "**жирный** текст";
        // Hides the outer `target`; empty means that the message is not a reply.
        std::optional<std::string> target;
        co_return co_await send_text_message(timeline, body, target, mentioned, false);
    });
    ASSERT_TRUE(sent) << sent.error().display();
    std::optional<json> md;
    ASSERT_TRUE(wait_until([&] {
        // The plain body keeps the Markdown as it was typed, which makes it a usable search key;
        // the rendered form goes into formatted_body.
        md = find_event(room, [](const json& e) {
            return e.value("content", json::object()).value("body", "") == "**жирный** текст";
        });
        return md.has_value();
    }));
    EXPECT_EQ((*md)["content"]["formatted_body"], "<strong>жирный</strong> текст");
    EXPECT_EQ((*md)["content"]["m.mentions"], json::parse(R"({"user_ids":["@a:x","@b:x"]})"));

    auto replied = run([timeline, target]() -> QCoro::Task<kivo::Result<void>> {
        std::string body = "ответ";
        std::optional<std::string> to = target;
        std::vector<std::string> none;
        co_return co_await send_text_message(timeline, body, to, none, false);
    });
    ASSERT_TRUE(replied) << replied.error().display();
    std::optional<json> reply;
    ASSERT_TRUE(wait_until([&] {
        reply = find_event(
            room, [](const json& e) { return e.value("content", json::object()).value("body", "") == "ответ"; });
        return reply.has_value();
    }));
    // Text without any markup is sent without an HTML version.
    EXPECT_FALSE((*reply)["content"].contains("formatted_body"));
    EXPECT_EQ((*reply)["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], target);

    // A bad target fails before anything is queued.
    const auto before = items_of(timeline).size();
    // The id cannot be parsed, so the call has to fail. The item count taken before it shows that
    // no local echo was left behind.
    auto bad = run([timeline]() -> QCoro::Task<kivo::Result<void>> {
        std::string body = "x";
        std::optional<std::string> to = "no-sigil";
        std::vector<std::string> none;
        co_return co_await send_text_message(timeline, body, to, none, false);
    });
    EXPECT_FALSE(bad);
    EXPECT_EQ(items_of(timeline).size(), before);

    // Edit of the sent reply: an m.replace event with the new text.
    const std::string reply_id = (*reply)["event_id"];
    // The server having the reply does not mean that the timeline already lists it under its event
    // id: until then it may still be an echo known by its transaction id. edit_message would not
    // find its target if called too early.
    ASSERT_TRUE(wait_until([&] {
        return run(
            [timeline, reply_id]() -> QCoro::Task<bool> { co_return timeline->item_by_event_id(reply_id) != nullptr; });
    })) << run([timeline]() -> QCoro::Task<std::string> {
        // Evaluated only if the wait fails: lists each event as event id/transaction id, with "-"
        // for a missing one, which shows whether the reply was stuck as an echo.
        std::string out;
        for (const auto& item : timeline->items())
            if (const auto* e = item->event())
                out += e->event_id.value_or("-") + "/" + e->transaction_id.value_or("-") + " ";
        co_return out;
    });
    auto edited = run([timeline, reply_id]() -> QCoro::Task<kivo::Result<void>> {
        mx::ItemId key = event_item(reply_id);
        std::string text = "_исправлено_";
        co_return co_await edit_message(timeline, key, text);
    });
    ASSERT_TRUE(edited) << edited.error().display();
    std::optional<json> edit;
    ASSERT_TRUE(wait_until([&] {
        // Only an edit carries m.new_content, so this finds it without depending on its fallback
        // body.
        edit = find_event(room,
                          [](const json& e) { return e.value("content", json::object()).contains("m.new_content"); });
        return edit.has_value();
    }));
    EXPECT_EQ((*edit)["content"]["m.relates_to"]["event_id"], reply_id);
    // The edit's text goes through Markdown just as a new message does.
    EXPECT_EQ((*edit)["content"]["m.new_content"]["formatted_body"], "<em>исправлено</em>");
    auto bad_edit = run([timeline]() -> QCoro::Task<kivo::Result<void>> {
        // Parses as an event id but is not in the timeline, so the failure comes from the lookup
        // and not from the form of the id.
        mx::ItemId key = event_item("$not-here:localhost");
        std::string text = "y";
        co_return co_await edit_message(timeline, key, text);
    });
    EXPECT_FALSE(bad_edit);
}

// An unsent message has no event id yet, so the edit addresses it by transaction id and has to
// change the echo itself.
TEST_F(Backend, AnEchoStillInTheQueueIsEditedInPlace) {
    auto room = shared_room(0);
    auto& opened = open(room);
    auto timeline = opened.timeline;
    // With the queue paused the echo stays queued, not yet sent.
    auto client = session_->client;
    // Has to happen before the send; with the queue running, the message could reach the server
    // before the edit and be edited as a sent event instead.
    run([client]() -> QCoro::Task<bool> {
        client->send_queue().set_enabled(false);
        co_return true;
    });
    auto sent = run([timeline]() -> QCoro::Task<kivo::Result<void>> {
        std::string body = "черновик";
        std::optional<std::string> to;
        std::vector<std::string> none;
        co_return co_await send_text_message(timeline, body, to, none, false);
    });
    ASSERT_TRUE(sent) << sent.error().display();
    auto txn = run([timeline]() -> QCoro::Task<std::string> {
        // The paused message is the only one sent from this client, so the first item with a
        // transaction id is taken. An empty string stands for none found and fails the assertion
        // below.
        for (const auto& item : timeline->items())
            if (const auto* e = item->event(); e && e->transaction_id) co_return *e->transaction_id;
        co_return std::string();
    });
    ASSERT_FALSE(txn.empty());
    auto edited = run([timeline, txn]() -> QCoro::Task<kivo::Result<void>> {
        mx::ItemId key = echo_item(txn);
        std::string text = "чистовик";
        co_return co_await edit_message(timeline, key, text);
    });
    ASSERT_TRUE(edited) << edited.error().display();
    auto rows = items_of(timeline);
    ASSERT_FALSE(rows.empty());
    // The last row now shows the new text, read from the timeline itself: with the queue still
    // paused, the server cannot have supplied it.
    EXPECT_EQ(rows.back().body, "чистовик");
}

// Tests both ways to mark a room as read, by room id and through an open timeline, and checks the
// result at the server with the second device's token.
TEST_F(Backend, MarkAsReadClearsTheMarkedUnreadFlagAndMovesTheReadMarker) {
    auto room = shared_room(2);
    const auto account_data = "/_matrix/client/v3/user/" + encode_segment(alice_) + "/rooms/" + encode_segment(room) +
                              "/account_data/";
    call("PUT", account_data + "m.marked_unread", json{{"unread", true}}, alice2_.access_token);
    // The flag was set by the other device. Our client must have synced it first, or it would see
    // nothing to clear.
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.is_marked_unread; }));
    auto client = session_->client;
    auto marked = run(
        [client, room]() -> QCoro::Task<kivo::Result<void>> { co_return co_await mark_room_read(client, room); });
    ASSERT_TRUE(marked) << marked.error().display();
    EXPECT_EQ(call("GET", account_data + "m.marked_unread", nullptr, alice2_.access_token),
              json::parse(R"({"unread":false})"));
    // The newest message, here "msg 1", is where the read marker has to end up.
    auto latest = find_event(room, [](const json& e) { return e.value("type", "") == "m.room.message"; });
    ASSERT_TRUE(latest);
    EXPECT_EQ(call("GET", account_data + "m.fully_read", nullptr, alice2_.access_token)["event_id"],
              (*latest)["event_id"]);

    // The same through an open timeline.
    call("PUT", account_data + "m.marked_unread", json{{"unread", true}}, alice2_.access_token);
    // Sets the stage again for the second way: the first call left the flag false, and a check for
    // false alone would pass without any work being done.
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.is_marked_unread; }));
    auto timeline = open(room).timeline;
    auto again = run(
        [timeline]() -> QCoro::Task<kivo::Result<void>> { co_return co_await mark_timeline_read(timeline); });
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(call("GET", account_data + "m.marked_unread", nullptr, alice2_.access_token),
              json::parse(R"({"unread":false})"));

    auto unknown = run([client]() -> QCoro::Task<kivo::Result<void>> {
        std::string id = "!nope:x";
        co_return co_await mark_room_read(client, id);
    });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "комната не найдена");
}

// The backend clears the flag itself, not only through the timeline's receipt: a marked room
// loses it at the server, and a room that is not marked writes nothing (a write would be refused).
TEST_F(Backend, ClearingTheMarkedUnreadFlagWritesOnlyForAMarkedRoom) {
    auto room = shared_room(1);
    const auto flag = "/_matrix/client/v3/user/" + encode_segment(alice_) + "/rooms/" + encode_segment(room) +
                      "/account_data/m.marked_unread";
    auto client = session_->client;
    // Looks the room up afresh on each call, so the second call sees the info as synced by then. A
    // failed lookup is passed on as the error.
    auto clear = [&] {
        return run([client, room]() -> QCoro::Task<kivo::Result<void>> {
            auto found = find_room(*client, room);
            if (!found) co_return std::unexpected(found.error());
            co_return co_await clear_marked_unread(*found);
        });
    };
    call("PUT", flag, json{{"unread", true}}, alice2_.access_token);
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.is_marked_unread; }));
    auto cleared = clear();
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_EQ(call("GET", flag, nullptr, alice2_.access_token), json::parse(R"({"unread":false})"));

    // Without this wait the client could still hold the old flag, take the room for marked and
    // write again, running into the refusal set up below.
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return !i.is_marked_unread; }));
    // The test server is told to refuse the next PUT to this flag with 403. A write would
    // therefore turn the second call into an error, and its success shows that nothing was sent.
    server_.request(
        "POST", "/_test/fail",
        json{{"method", "PUT"}, {"path_prefix", flag}, {"count", 1}, {"status", 403}, {"errcode", "M_FORBIDDEN"}});
    auto untouched = clear();
    EXPECT_TRUE(untouched) << untouched.error().display();
}

// Covers the member list, then the two watchers from their first value through changes to their
// end, and last a typing notice that cannot be delivered.
TEST_F(Backend, MembersWithRankTypingAndPinnedEvents) {
    auto room = shared_room(1);
    auto timeline = open(room).timeline;
    auto members = run([timeline]() -> QCoro::Task<kivo::Result<std::vector<RoomMemberEntry>>> {
        co_return co_await load_room_members(timeline);
    });
    ASSERT_TRUE(members) << members.error().display();
    std::map<std::string, RoomMemberEntry> by_id;
    for (const auto& m : *members) by_id[m.user_id] = m;
    // Must come before the lookups below: operator[] on a map adds a default entry for an unknown
    // id, which would hide a missing member.
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_LE(by_id[server_.user_id("bob")].rank, 1);  // the creator
    // Smaller ranks stand higher. Alice was only invited and has no raised power level, so she
    // gets 3, while the creator is at most 1.
    EXPECT_EQ(by_id[alice_].rank, 3);
    EXPECT_FALSE(by_id[alice_].name.empty());

    auto [typing_tx, typing_rx] = kivo::make_channel<std::vector<std::string>>();
    auto [pins_tx, pins_rx] = kivo::make_channel<std::vector<std::string>>();
    // The watchers run on the client thread; these tasks end when they do.
    auto typing_task = rt().spawn(
        [timeline, typing_tx = typing_tx]() mutable { return watch_typing(timeline, std::move(typing_tx)); });
    auto pins_task = rt().spawn(
        [timeline, pins_tx = pins_tx]() mutable { return watch_pinned_events(timeline, std::move(pins_tx)); });
    // Drops the test's own senders, so that none is left on this side and the watchers' copies are
    // the ones in use.
    typing_tx = {};
    pins_tx = {};
    std::optional<std::vector<std::string>> pins;
    // The pins watcher reports the current list right away, before any change; in a new room that
    // list is empty.
    ASSERT_TRUE(wait_until([&] { return (pins = pins_rx.try_next()).has_value(); }));
    EXPECT_TRUE(pins->empty());
    auto pinned = find_event(room, [](const json& e) { return e.value("type", "") == "m.room.message"; });
    ASSERT_TRUE(pinned);
    call("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/state/m.room.pinned_events/",
         json{{"pinned", json::array({(*pinned)["event_id"]})}}, bob_.access_token);
    ASSERT_TRUE(wait_until([&] {
        while (auto p = pins_rx.try_next()) pins = std::move(p);
        // Only the newest of the waiting lists is kept. `pins` already holds the first, empty
        // list, so it can be read even when nothing new has come.
        return pins->size() == 1;
    }));
    EXPECT_EQ(pins->front(), (*pinned)["event_id"].get<std::string>());

    // The timeout is in milliseconds: 30 seconds, long enough that the notice does not run out
    // while the test waits for it.
    call("PUT",
         "/_matrix/client/v3/rooms/" + encode_segment(room) + "/typing/" + encode_segment(server_.user_id("bob")),
         json{{"typing", true}, {"timeout", 30000}}, bob_.access_token);
    std::optional<std::vector<std::string>> typing;
    ASSERT_TRUE(wait_until([&] {
        while (auto t = typing_rx.try_next()) typing = std::move(t);
        // Unlike the pins, `typing` starts without a value, so it is checked before it is read.
        return typing && typing->size() == 1;
    }));
    EXPECT_EQ(typing->front(), server_.user_id("bob"));

    // The room view closes the room: both watchers end at their next list.
    typing_rx = kivo::Channel<std::vector<std::string>>();
    // Replacing the receivers closes the channels, but a watcher notices only when it tries to
    // send. The two calls below therefore change both lists once more, one for each watcher.
    pins_rx = kivo::Channel<std::vector<std::string>>();
    call("PUT",
         "/_matrix/client/v3/rooms/" + encode_segment(room) + "/typing/" + encode_segment(server_.user_id("bob")),
         json{{"typing", false}}, bob_.access_token);
    call("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/state/m.room.pinned_events/",
         json{{"pinned", json::array()}}, bob_.access_token);
    EXPECT_TRUE(wait_until([&] { return typing_task.isReady() && pins_task.isReady(); }));

    // Typing in a room alice left fails silently.
    call("POST", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/leave", json::object(), alice2_.access_token);
    // The notice returns no result to check. The test is that the task finishes normally although
    // alice is no longer in the room.
    run([timeline]() -> QCoro::Task<bool> {
        co_await send_typing_notice(timeline, true);
        co_return true;
    });
}

TEST_F(Backend, EventSourceAndQuotes) {
    auto room = shared_room(0);
    auto image = send(bob_.access_token, room,
                      json{{"msgtype", "m.image"}, {"body", "cat.png"}, {"filename", "cat.png"}, {"url", "mxc://x/y"}});
    // The old form of a reply: lines starting with "> " quote the earlier message, and a blank
    // line separates them from the new text.
    auto text = say(bob_.access_token, room, "> old\n\nсвежий");
    auto timeline = open(room).timeline;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& r : items_of(timeline))
            if (r.body == "> old\n\nсвежий") return true;
        return false;
    }));
    auto source = run([timeline, text]() -> QCoro::Task<kivo::Result<EventSource>> {
        co_return co_await fetch_event_source(timeline, text);
    });
    ASSERT_TRUE(source) << source.error().display();
    EXPECT_FALSE(source->encrypted);
    EXPECT_EQ(json::parse(source->json_text)["event_id"], text);
    // The source is laid out for reading: top-level keys stand on lines of their own, indented by
    // two spaces.
    EXPECT_NE(source->json_text.find("\n  \"content\": {"), std::string::npos) << source->json_text;

    auto missing = run([timeline]() -> QCoro::Task<kivo::Result<EventSource>> {
        // Starts with '$' like a real event id but belongs to no event, so the result is the "not
        // found" error.
        std::string id = "$missing";
        co_return co_await fetch_event_source(timeline, id);
    });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "событие не найдено");

    auto quote = run([timeline, image]() -> QCoro::Task<kivo::Result<QuotePreview>> {
        co_return co_await quote_preview(timeline, image);
    });
    ASSERT_TRUE(quote) << quote.error().display();
    // A picture is quoted by a label for its kind, not by its file name cat.png.
    EXPECT_EQ(quote->text, "Фото");
    EXPECT_FALSE(quote->sender_name.empty());
    auto quoted_text = run([timeline, text]() -> QCoro::Task<kivo::Result<QuotePreview>> {
        co_return co_await quote_preview(timeline, text);
    });
    ASSERT_TRUE(quoted_text);
    // The quoted part in front is cut off: from "> old", a blank line and the text, only the text
    // is left.
    EXPECT_EQ(quoted_text->text, "свежий");
    auto bad = run([timeline]() -> QCoro::Task<kivo::Result<QuotePreview>> {
        std::string id = "x";
        co_return co_await quote_preview(timeline, id);
    });
    EXPECT_FALSE(bad);
}

TEST_F(Backend, HistoryPagesReachTheStartAndAFailedPageIsAnError) {
    // Alice joins after the history was written, so older pages come from the server.
    auto room = create_room(bob_.access_token, json{{"name", "История"}});
    // Far more than a first page needs, so reaching the start takes real paging. The texts run
    // from h0 to h129.
    for (int i = 0; i < 130; ++i) say(bob_.access_token, room, "h" + std::to_string(i));
    call("POST", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/invite", json{{"user_id", alice_}},
         bob_.access_token);
    join(alice2_.access_token, room);
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Joined; }));
    auto timeline = open(room).timeline;

    // Refuses one request for this room's messages. Bob's messages() reads the same path, so
    // calling it or find_event before the page below would use up the failure.
    server_.request("POST", "/_test/fail",
                    json{{"path_prefix", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/messages"},
                         {"count", 1},
                         {"status", 403},
                         {"errcode", "M_FORBIDDEN"}});
    auto failed = run(
        [timeline]() -> QCoro::Task<kivo::Result<bool>> { co_return co_await paginate_backwards(timeline); });
    EXPECT_FALSE(failed) << "a failed page must not read as the start of history";

    bool at_start = false;
    // A deep call may stop before the start and then returns false. Five rounds bound the loop, so
    // history that never ends fails the test instead of hanging it.
    for (int round = 0; round < 5 && !at_start; ++round) {
        auto deep = run(
            [timeline]() -> QCoro::Task<kivo::Result<bool>> { co_return co_await paginate_backwards_deep(timeline); });
        ASSERT_TRUE(deep) << deep.error().display();
        at_start = *deep;
    }
    EXPECT_TRUE(at_start);
    auto again = run(
        [timeline]() -> QCoro::Task<kivo::Result<bool>> { co_return co_await paginate_backwards(timeline); });
    ASSERT_TRUE(again);
    // Asking again at the start gives true once more and no error, so a view may repeat the
    // request without harm.
    EXPECT_TRUE(*again);
    int bodies = 0;
    for (const auto& r : items_of(timeline)) bodies += r.body.starts_with("h") ? 1 : 0;
    // Exactly 130: a smaller number means a lost page, a larger one a page that was added twice,
    // for instance after the failed attempt.
    EXPECT_EQ(bodies, 130);
}

TEST_F(Backend, NotificationsForOthersMentionsButNeverOwnMessages) {
    auto room = shared_room(0);
    auto [tx, rx] = kivo::make_channel<NotificationNotice>();
    auto client = session_->client;
    // The handler gets alice's id, the session's start times and the sending end of the channel;
    // the test reads notices from the other end.
    NotificationContext context{alice_, session_->start_ms, session_->started_at, tx};
    run([client, context]() -> QCoro::Task<bool> {
        register_notification_handler(*client, context);
        co_return true;
    });
    // Sent before bob's message and naming alice, so if own messages gave a notice, this one would
    // come out of the channel first and fail the check of the body.
    say(alice2_.access_token, room, "моё с другого устройства " + alice_);
    say(bob_.access_token, room, "привет " + alice_);
    std::optional<NotificationNotice> notice;
    ASSERT_TRUE(wait_until([&] { return (notice = rx.try_next()).has_value(); }));
    EXPECT_EQ(notice->body, "привет " + alice_);
    EXPECT_TRUE(notice->mentions_me);
    EXPECT_EQ(notice->room_id, room);
    EXPECT_EQ(notice->room_name, "Общая");
    EXPECT_TRUE(notice->sender_name.has_value());
    // Alice and bob; the second device belongs to alice and does not count as a member.
    EXPECT_EQ(notice->member_count, 2u);

    auto invite_room = create_room(bob_.access_token, json{{"name", "Зовут"}, {"invite", json::array({alice_})}});
    ASSERT_TRUE(wait_until([&] { return (notice = rx.try_next()).has_value(); }));
    EXPECT_EQ(notice->body, "Приглашение в комнату");
    // An invite is addressed to alice personally and is treated like a mention, although its text
    // does not name her.
    EXPECT_TRUE(notice->mentions_me);
    EXPECT_EQ(notice->room_id, invite_room);
    // Alice's own message never came through.
    EXPECT_FALSE(rx.try_next());
}

// The room view's records: replies whose replied-to event is outside the window get its details.
TEST_F(Backend, RepliesOutsideTheWindowGetTheirDetailsFetchedOnce) {
    auto room = create_room(bob_.access_token, json{{"name", "Ответы"}});
    auto question = say(bob_.access_token, room, "вопрос");
    // Sixty messages push the question out of the first window, so the replies at the end point to
    // an event that the timeline has not loaded.
    for (int i = 0; i < 60; ++i) say(bob_.access_token, room, "f" + std::to_string(i));
    call("POST", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/invite", json{{"user_id", alice_}},
         bob_.access_token);
    join(alice2_.access_token, room);
    for (int i = 0; i < 2; ++i)
        send(bob_.access_token, room,
             json{{"msgtype", "m.text"},
                  {"body", "ответ " + std::to_string(i)},
                  {"m.relates_to", {{"m.in_reply_to", {{"event_id", question}}}}}});
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) { return i.state == mx::RoomState::Joined; }));
    auto client = session_->client;
    // The form without a template argument yields the application's own entries instead of Row,
    // including the reply details checked here.
    auto opened = run([client, room]() -> QCoro::Task<kivo::Result<OpenedTimeline>> {
        co_return co_await open_room_timeline(client, room);
    });
    ASSERT_TRUE(opened) << opened.error().display();
    std::vector<kivo::content::TimelineEntry> shown;
    // Counts the replies that point to the question and already show its text. At first the
    // details may be missing, and they arrive as later edits to the same rows.
    auto replies_loaded = [&] {
        int loaded = 0;
        for (const auto& e : shown)
            if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&e.kind))
                if (m->entry->reply && m->entry->reply->event_id.str() == question &&
                    !m->entry->reply->details_missing && m->entry->reply->text.str() == "вопрос")
                    ++loaded;
        return loaded;
    };
    ASSERT_TRUE(wait_until([&] {
        while (auto batch = opened->updates.try_next()) EXPECT_TRUE(kivo::content::apply_list_splices(*batch, shown));
        return replies_loaded() == 2;
    })) << "replies with details: "
        << replies_loaded() << " of " << shown.size() << " rows";
    // Each timeline item has exactly one row, so fetching the details has neither added nor
    // removed any.
    EXPECT_EQ(items_of(opened->timeline).size(), shown.size());

    // The handled set: one request per replied-to id, malformed ids remembered and never fetched.
    auto timeline = opened->timeline;
    auto handled = run([timeline, question]() -> QCoro::Task<std::set<std::string>> {
        std::set<std::string> set;
        // The question twice, a text that is no event id, and an id with the right first character
        // that belongs to no known event.
        std::vector<std::string> ids{question, question, "no-sigil", "$opaque"};
        // Not awaited: the set is complete when the call returns, whatever becomes of the
        // requests. Malformed ids are entered too, so a later call with the same set can skip
        // them.
        request_reply_details(timeline, ids, set);
        co_return set;
    });
    EXPECT_EQ(handled, (std::set<std::string>{question, "no-sigil", "$opaque"}));
}

TEST_F(Backend, FocusedAndAttachmentsTimelines) {
    auto room = shared_room(0);
    // Builds the url from the body, so each attachment has its own address.
    const auto media = [](const char* type, const char* body) {
        return json{{"msgtype", type}, {"body", body}, {"url", "mxc://localhost/" + std::string(body)}};
    };
    send(bob_.access_token, room, media("m.image", "img"));
    send(bob_.access_token, room, media("m.video", "vid"));
    send(bob_.access_token, room, media("m.audio", "aud"));
    send(bob_.access_token, room, media("m.file", "doc"));
    auto focus = say(bob_.access_token, room, "текст");
    send(bob_.access_token, room, json{{"body", "st"}, {"url", "mxc://localhost/st"}, {"info", json::object()}},
         "m.sticker");
    // An image that is deleted right away: it was an attachment by type, but has no content left
    // to show.
    auto gone = send(bob_.access_token, room, media("m.image", "gone"));
    call("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/redact/" + encode_segment(gone) + "/r1",
         json::object(), bob_.access_token);
    // Puts five messages after the focused one, so the event timeline has to open in the middle of
    // the history and not at its end.
    for (int i = 0; i < 5; ++i) say(bob_.access_token, room, "after " + std::to_string(i));
    auto client = session_->client;
    ASSERT_TRUE(client_knows(room, [](const mx::RoomInfo& i) {
        auto* latest = std::get_if<mx::latest::Remote>(&i.latest_event);
        return latest && latest->event.value("content", json::object()).value("body", "") == "after 4";
    }));

    auto attachments = run([client, room]() -> QCoro::Task<kivo::Result<std::shared_ptr<mx::Timeline>>> {
        co_return co_await build_attachments_timeline(client, room);
    });
    ASSERT_TRUE(attachments) << attachments.error().display();
    std::vector<std::string> bodies;
    for (const auto& r : items_of(*attachments))
        if (!r.body.empty()) bodies.push_back(r.body);
    // Oldest first, with all four media types. The text messages have bodies too and would show up
    // here if the filter let them through; rows with an empty body are left out of the comparison.
    EXPECT_EQ(bodies, (std::vector<std::string>{"img", "vid", "aud", "doc"}));

    auto focused = run([client, room, focus]() -> QCoro::Task<kivo::Result<OpenedTimeline>> {
        co_return co_await open_event_timeline(client, room, focus);
    });
    ASSERT_TRUE(focused) << focused.error().display();
    std::optional<TimelineUpdate> first;
    ASSERT_TRUE(wait_until([&] { return (first = focused->updates.try_next()).has_value(); }));
    std::vector<kivo::content::TimelineEntry> shown;
    // A focused timeline also starts with a batch that applies to an empty list.
    ASSERT_TRUE(kivo::content::apply_list_splices(*first, shown));
    bool has_focus = false;
    for (const auto& e : shown)
        if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&e.kind))
            has_focus = has_focus || (m->entry->event_id && m->entry->event_id->str() == focus);
    EXPECT_TRUE(has_focus);

    // The room is known and the id well formed, but the server has no such event, so opening must
    // fail instead of giving an empty timeline.
    auto unknown_event = run([client, room]() -> QCoro::Task<kivo::Result<OpenedTimeline>> {
        std::string id = "$nowhere:localhost";
        co_return co_await open_event_timeline(client, room, id);
    });
    EXPECT_FALSE(unknown_event);
    auto unknown_room = run([client]() -> QCoro::Task<kivo::Result<OpenedTimeline>> {
        std::string id = "!nowhere:localhost";
        co_return co_await open_attachments_timeline(client, id);
    });
    ASSERT_FALSE(unknown_room);
    EXPECT_EQ(unknown_room.error().display(), "комната не найдена");
}

// Push rules are checked in a fixed order: override, content, room, sender, underride, and the
// first match decides. The three rules below use this to mute one room fully and let only keywords
// through in the other.
TEST_F(Backend, MutedRoomsGiveNoNoticeAndKeywordsPassAMentionsOnlyRoom) {
    auto loud = shared_room(0);
    auto muted = shared_room(0);
    const auto rules = "/_matrix/client/v3/pushrules/global/";
    // An override rule that matches the room id and has no actions: it wins over the keyword rule,
    // so nothing in this room gives a notice.
    call("PUT", rules + std::string("override/") + encode_segment(muted),
         json{{"actions", json::array()},
              {"conditions", json::array({json{{"kind", "event_match"}, {"key", "room_id"}, {"pattern", muted}}})}},
         alice2_.access_token);
    // The loud room only tells about keywords (and mentions): its room rule stays silent, keyword
    // rules come first.
    call("PUT", rules + std::string("room/") + encode_segment(loud), json{{"actions", json::array()}},
         alice2_.access_token);
    call("PUT", rules + std::string("content/banana"), json{{"pattern", "банан"}, {"actions", json::array({"notify"})}},
         alice2_.access_token);
    ASSERT_TRUE(wait_until([&] {
        auto client = session_->client;
        return run([client, muted]() -> QCoro::Task<bool> {
            auto rules = client->account_data("m.push_rules");
            // The keyword rule was put last, so finding it means that the loud room's rule has
            // arrived as well. dump() writes Cyrillic unescaped by default, so the word can be
            // searched for directly.
            co_return rules && rules->dump().find(muted) != std::string::npos &&
                rules->dump().find("банан") != std::string::npos;
        });
    }));
    auto [tx, rx] = kivo::make_channel<NotificationNotice>();
    auto client = session_->client;
    NotificationContext context{alice_, session_->start_ms, session_->started_at, tx};
    run([client, context]() -> QCoro::Task<bool> {
        register_notification_handler(*client, context);
        co_return true;
    });
    // Has both the keyword and alice's id, so only the override rule keeps it silent. It is sent
    // first and would be the first notice if the rule failed.
    say(bob_.access_token, muted, "банан и " + alice_);
    // No keyword and no mention: the room rule without actions has to keep it silent.
    say(bob_.access_token, loud, "просто так");
    say(bob_.access_token, loud, "купи банан");
    std::optional<NotificationNotice> notice;
    ASSERT_TRUE(wait_until([&] { return (notice = rx.try_next()).has_value(); }));
    EXPECT_EQ(notice->room_id, loud);
    EXPECT_EQ(notice->body, "купи банан");
    // A keyword match gives a notice but does not count as being mentioned.
    EXPECT_FALSE(notice->mentions_me);
    // Marks the end: once the client has this message, it has also been given the earlier ones,
    // the muted room's included.
    say(bob_.access_token, loud, "конец");
    ASSERT_TRUE(client_knows(loud, [](const mx::RoomInfo& i) {
        auto* latest = std::get_if<mx::latest::Remote>(&i.latest_event);
        return latest && latest->event.value("content", json::object()).value("body", "") == "конец";
    }));
    // Lets notices still on their way arrive, for up to 20 times 10 ms, before the channel is
    // checked for anything from the muted room.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    while (auto more = rx.try_next()) EXPECT_NE(more->room_id, muted) << more->body;
}
