// Reactions, deletion, retries, polls, pins and media saves against tools/homeserver: our signed-in
// client as "alice", bob and alice's second device through plain HTTP.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <qcoro/qcorotask.h>

#include "backend/media_download.h"
#include "backend/pinned_events.h"
#include "backend/polls.h"
#include "backend/reactions.h"
#include "backend/send.h"
#include "backend/timeline.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/core/base64.h"
#include "matrix/core/error.h"
#include "matrix/crypto/attachments.h"
#include "session/login.h"
#include "signed_in_test.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::backend;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The library's item ids of an event and of a local echo; the texts are valid ids.
mx::ItemId event_item(const std::string& event_id) { return *mx::EventId::parse(event_id); }
mx::ItemId echo_item(const std::string& transaction_id) { return *mx::TransactionId::parse(transaction_id); }

using kivo::test::wait_until;

// An empty row is enough: the tests look at the timeline and the server, so the mapper passed in
// open() has nothing to carry.
struct Row {};
using Opened = BasicOpenedTimeline<Row>;

// Reads byte for byte in binary mode. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening truncates, so earlier content is replaced; the stream is flushed and closed on return,
// before a save looks at the file.
void write_all(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Sorted because directory iteration has no defined order and callers compare the result with a
// fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Deterministic bytes in which a lost, repeated or shifted block shows up. i * 131 alone would
// repeat every 256 bytes (0, 131, 6, ...); i / 977 adds one more at each 977-byte step, so distant
// blocks differ too.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

class EventActions : public kivo::test::SignedInTest {
protected:
    // The opened timelines are dropped before the base teardown runs, so none held here outlives
    // what that teardown ends.
    void TearDown() override {
        opened_.clear();
        SignedInTest::TearDown();
    }

    std::string room_path(const std::string& room) { return "/_matrix/client/v3/rooms/" + encode_segment(room); }
    // Sends a text outside the client under test and returns its event id. The counter is static,
    // so each call in the process has a fresh transaction id (e1, e2, ...); a server may answer a
    // repeated one with the earlier event instead of sending a new one.
    std::string say(const std::string& token, const std::string& room, const std::string& body) {
        static std::atomic<int> txn{0};
        return call("PUT", room_path(room) + "/send/m.room.message/e" + std::to_string(++txn),
                    json{{"msgtype", "m.text"}, {"body", body}}, token)["event_id"]
            .get<std::string>();
    }
    // Installs a failure rule on the test server. It must stay void for ASSERT_EQ, and a failed
    // assertion leaves only this helper: the calling test goes on.
    void fail_next(const json& rule) {
        auto answer = server_.request("POST", "/_test/fail", rule);
        ASSERT_EQ(answer.status, 200) << answer.raw.toStdString();
    }
    // Newest first, as bob sees the room.
    json messages(const std::string& room) {
        // One page of at most 100 events, with no paging further back, so a test has to keep its
        // room smaller than that.
        return call("GET", room_path(room) + "/messages?dir=b&limit=100", nullptr, bob_.access_token)["chunk"];
    }
    // Reads from the server and not from the client, so a local echo never counts here. A redacted
    // event is still listed under its type, with its content stripped.
    std::vector<json> events_of_type(const std::string& room, const std::string& type) {
        std::vector<json> out;
        for (const auto& e : messages(room))
            if (e.value("type", "") == type) out.push_back(e);
        return out;
    }
    // A room with bob and alice joined; `alice_creates` gives alice the creator's level.
    std::string make_room(bool alice_creates, json extra = json::object()) {
        json body = {{"name", "Действия"}};
        // Keys of `extra` win over the defaults above, but `invite` is set afterwards and cannot
        // be overridden.
        for (const auto& [k, v] : extra.items()) body[k] = v;
        const std::string& creator = alice_creates ? alice2_.access_token : bob_.access_token;
        // The invited side is whoever did not create the room; the join below is made with that
        // user's token.
        body["invite"] = json::array({alice_creates ? server_.user_id("bob") : alice_});
        auto room = call("POST", "/_matrix/client/v3/createRoom", body, creator)["room_id"].get<std::string>();
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(),
             alice_creates ? bob_.access_token : alice2_.access_token);
        // Alice creates or joins through her second device, so the client under test learns of the
        // room only by syncing. Without this wait open() could run before the client knows the
        // room.
        EXPECT_TRUE(wait_until([&] {
            auto client = client_;
            return run([client, room]() -> QCoro::Task<bool> {
                auto r = find_room(*client, room);
                co_return r && (*r)->state() == mx::RoomState::Joined;
            });
        }));
        return room;
    }
    // Opens the room in the client and returns its timeline. The Opened object is kept in opened_
    // until TearDown, so the timeline stays open for the whole test even if the caller drops the
    // returned pointer.
    std::shared_ptr<mx::Timeline> open(const std::string& room) {
        auto client = client_;
        auto opened = run([client, room]() -> QCoro::Task<kivo::Result<Opened>> {
            TimelineMapper<Row> map = [](const mx::TimelineItemPtr&, const std::string&) { return Row{}; };
            // Left empty: no test here wants the batches.
            std::function<void(const ListBatch<Row>&)> on_batch;
            co_return co_await open_room_timeline<Row>(client, room, map, on_batch);
        });
        EXPECT_TRUE(opened) << opened.error().display();
        opened_.push_back(std::make_unique<Opened>(std::move(*opened)));
        return opened_.back()->timeline;
    }
    // The timeline's item for an event id, once it is there.
    bool timeline_has(const std::shared_ptr<mx::Timeline>& timeline, const std::string& event_id) {
        // Polls because an event sent over plain HTTP reaches the timeline only with a later sync.
        return wait_until([&] {
            return run([timeline, event_id]() -> QCoro::Task<bool> {
                co_return timeline->item_by_event_id(event_id) != nullptr;
            });
        });
    }
    // A snapshot of the room's send queue. It holds reactions as well as messages, so callers
    // check event_type where both may be present.
    std::vector<mx::LocalEcho> echoes(const std::string& room) {
        auto client = client_;
        return run([client, room]() -> QCoro::Task<std::vector<mx::LocalEcho>> {
            co_return client->send_queue().for_room(room)->local_echoes();
        });
    }
    // Stopping the queue keeps an echo unsent for as long as a test needs it. The switch is per
    // room, and each test has its own room.
    void set_room_queue_enabled(const std::string& room, bool enabled) {
        auto client = client_;
        run([client, room, enabled]() -> QCoro::Task<bool> {
            client->send_queue().for_room(room)->set_enabled(enabled);
            co_return true;
        });
    }
    // The key may be an event id or the transaction id of a local echo; the tests use both.
    // Success means the change was accepted, not that the server has it, so callers then poll
    // live_reactions().
    kivo::Result<void> toggle(const std::shared_ptr<mx::Timeline>& timeline, mx::ItemId key, std::string emoji) {
        return run([timeline, key, emoji]() -> QCoro::Task<kivo::Result<void>> {
            co_return co_await toggle_reaction(timeline, key, emoji);
        });
    }
    kivo::Result<void> retry(const std::shared_ptr<mx::Timeline>& timeline, mx::ItemId key) {
        return run(
            [timeline, key]() -> QCoro::Task<kivo::Result<void>> { co_return co_await retry_send(timeline, key); });
    }
    // Succeeds once the message is queued, even with the queue stopped; arrival has to be checked
    // on the server.
    kivo::Result<void> send_text(const std::shared_ptr<mx::Timeline>& timeline, std::string body) {
        return run([timeline, body]() -> QCoro::Task<kivo::Result<void>> {
            std::optional<std::string> to;
            std::vector<std::string> none;
            co_return co_await send_text_message(timeline, body, to, none, false);
        });
    }
    // alice's reactions with `key` on `target` that the server still has unredacted.
    int live_reactions(const std::string& room, const std::string& target, const std::string& key) {
        // Redaction empties the content, so a withdrawn reaction has no m.relates_to. The
        // empty-object default then makes both comparisons fail, and the event is not counted.
        int n = 0;
        for (const auto& e : events_of_type(room, "m.reaction")) {
            const auto& rel = e["content"].value("m.relates_to", json::object());
            if (e.value("sender", "") == alice_ && rel.value("event_id", "") == target && rel.value("key", "") == key)
                ++n;
        }
        return n;
    }
    // Uploads as bob, so alice's client has to fetch the media from the server. Returns the mxc
    // URI that save() and download_media() take as a plain source.
    std::string upload(const std::string& bytes, const std::string& type) {
        auto answer = server_.request_raw("POST", "/_matrix/media/v3/upload", QByteArray::fromStdString(bytes), type,
                                          bob_.access_token);
        EXPECT_EQ(answer.status, 200) << answer.raw.toStdString();
        return answer.body.value("content_uri", "");
    }
    // The event's "file" object of an encrypted upload of `plain`.
    json upload_encrypted(const std::string& plain) {
        // Only the ciphertext is uploaded, as opaque bytes; the key material and hash stay in the
        // `file` object. The URL exists only after the upload, so it is added last.
        auto enc = mx::crypto::encrypt_attachment(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
        EXPECT_TRUE(enc);
        json file = enc->file;
        file["url"] = upload(std::string(enc->ciphertext.begin(), enc->ciphertext.end()), "application/octet-stream");
        return file;
    }
    // `source` is either a JSON string with an mxc URI or the "file" object of an encrypted
    // upload; the same call handles both.
    kivo::Result<void> save(json source, const fs::path& path) {
        auto client = client_;
        return run([client, source, path]() -> QCoro::Task<kivo::Result<void>> {
            std::string target = path.string();
            co_return co_await save_media_to_file(client, source, target);
        });
    }

    // Owns what open() opened. Each entry has its own heap object, so growth of the vector does
    // not move it.
    std::vector<std::unique_ptr<Opened>> opened_;
};

}  // namespace

TEST_F(EventActions, ReactionsToggleOnSentEventsAndOnOwnEchoesOnceSent) {
    auto room = make_room(false);
    auto bobs = say(bob_.access_token, room, "привет");
    auto timeline = open(room);
    ASSERT_TRUE(timeline_has(timeline, bobs));

    mx::ItemId by_id = event_item(bobs);
    ASSERT_TRUE(toggle(timeline, by_id, "👍"));
    EXPECT_TRUE(wait_until([&] { return live_reactions(room, bobs, "👍") == 1; }));
    // The same key again takes it back (the reaction is redacted on the server).
    ASSERT_TRUE(wait_until([&] {
        // The server having the reaction is not enough: the timeline may still show the local
        // echo. The second toggle is meant to redact a sent reaction, so this waits until the
        // sender entry is no longer local.
        return run([timeline, bobs]() -> QCoro::Task<bool> {
            auto item = timeline->item_by_event_id(bobs);
            co_return item && !item->event()->reactions.empty() && !item->event()->reactions[0].senders[0].is_local;
        });
    }));
    ASSERT_TRUE(toggle(timeline, by_id, "👍"));
    EXPECT_TRUE(wait_until([&] { return live_reactions(room, bobs, "👍") == 0; }));

    // An own message named by the transaction id of its echo, once the server has it.
    set_room_queue_enabled(room, false);
    // The queue is stopped first so the echo and its transaction id can be read before the message
    // goes out.
    ASSERT_TRUE(send_text(timeline, "своё"));
    std::string txn;
    // Filtered by type because the queue may still list echoes of the reactions toggled above.
    for (const auto& e : echoes(room))
        if (e.event_type == "m.room.message") txn = e.transaction_id;
    ASSERT_FALSE(txn.empty());
    mx::ItemId by_txn = echo_item(txn);
    set_room_queue_enabled(room, true);
    std::string own_id;
    // Alice has sent one message in this room, so the sender alone identifies it.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : events_of_type(room, "m.room.message"))
            if (e.value("sender", "") == alice_) own_id = e.value("event_id", "");
        return !own_id.empty();
    }));
    // Toggling fails while the echo is unsent, so it is tried until it succeeds. wait_until stops
    // at the first success; another toggle after that would take the reaction back.
    ASSERT_TRUE(wait_until([&] { return toggle(timeline, by_txn, "🔥").has_value(); }));
    EXPECT_TRUE(wait_until([&] { return live_reactions(room, own_id, "🔥") == 1; }));

    // An event the timeline does not hold gets no reaction.
    auto unknown = toggle(timeline, event_item("$not-here:localhost"), "👍");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(mx::kind_of(unknown.error()), mx::ErrorKind::ItemNotFound);
    EXPECT_EQ(live_reactions(room, "$not-here:localhost", "👍"), 0);
}

// The queue stays stopped throughout, so the message cannot be sent between reading its echo and
// reacting to it.
TEST_F(EventActions, AReactionOnAnUnsentEchoFailsAndSendsNothing) {
    auto room = make_room(false);
    auto timeline = open(room);
    set_room_queue_enabled(room, false);
    ASSERT_TRUE(send_text(timeline, "ещё в очереди"));
    auto echo = echoes(room);
    ASSERT_EQ(echo.size(), 1u);
    auto refused = toggle(timeline, echo_item(echo[0].transaction_id), "👍");
    EXPECT_FALSE(refused);
    // The one entry left is the message itself; a queued reaction would have made it two.
    EXPECT_EQ(echoes(room).size(), 1u) << "no reaction was queued";
}

TEST_F(EventActions, AWedgedSendIsRetriedAndASentOneIsNoLongerQueued) {
    auto room = make_room(false);
    auto timeline = open(room);
    // A permanent refusal wedges the entry; the queue itself goes on.
    fail_next(json{{"method", "PUT"},
                   {"path_prefix", room_path(room) + "/send/m.room.message"},
                   {"count", 1},
                   {"status", 400},
                   {"errcode", "M_UNKNOWN"}});
    // The rule has a count of 1: the first PUT gets the 400 and the retry's PUT goes through.
    ASSERT_TRUE(send_text(timeline, "со второго раза"));
    std::string txn;
    // The size is checked before e[0] is read. Waiting for SendingFailed matters, since a retry
    // before that would not act on a wedged entry.
    ASSERT_TRUE(wait_until([&] {
        auto e = echoes(room);
        if (e.size() != 1 || e[0].state.kind != mx::EventSendState::Kind::SendingFailed) return false;
        txn = e[0].transaction_id;
        return true;
    }));
    EXPECT_TRUE(events_of_type(room, "m.room.message").empty());

    // The retry addresses the entry by the transaction id it was first queued with.
    ASSERT_TRUE(retry(timeline, echo_item(txn)));
    ASSERT_TRUE(wait_until([&] { return events_of_type(room, "m.room.message").size() == 1; }));
    auto sent = events_of_type(room, "m.room.message")[0];
    EXPECT_EQ(sent["content"].value("body", ""), "со второго раза");

    // Once sent there is nothing left to retry under that transaction id.
    ASSERT_TRUE(wait_until([&] {
        // A sent echo may stay in the queue for a moment as Sent or be gone already; either way
        // nothing is left to retry.
        auto e = echoes(room);
        return e.empty() || e[0].state.kind == mx::EventSendState::Kind::Sent;
    }));
    auto gone = retry(timeline, echo_item(txn));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "сообщение уже не в очереди");
    // An id that was never queued gives the same error as one already sent: in both cases the
    // queue has no unsent entry for it.
    auto unknown = retry(timeline, echo_item("never-queued"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "сообщение уже не в очереди");
    // A sent event is simply fine.
    EXPECT_TRUE(retry(timeline, event_item(sent.value("event_id", ""))));
    // Still one message: the retry by event id reported success without sending a duplicate.
    EXPECT_EQ(events_of_type(room, "m.room.message").size(), 1u);
}

TEST_F(EventActions, ARetryReenablesAStoppedQueueAlsoForAReaction) {
    auto room = make_room(false);
    auto bobs = say(bob_.access_token, room, "реагируй");
    auto timeline = open(room);
    ASSERT_TRUE(timeline_has(timeline, bobs));
    set_room_queue_enabled(room, false);
    // Toggling succeeds although the queue is stopped, because the reaction is only queued at this
    // point.
    ASSERT_TRUE(toggle(timeline, event_item(bobs), "🎉"));
    auto echo = echoes(room);
    ASSERT_EQ(echo.size(), 1u);
    ASSERT_EQ(echo[0].event_type, "m.reaction");
    // That nothing is sent cannot be waited for as a condition, so a running queue is given 200 ms
    // in which it would have sent the reaction.
    QThread::msleep(200);
    EXPECT_EQ(live_reactions(room, bobs, "🎉"), 0) << "a stopped queue sends nothing";

    // The test never enables the queue again itself, so the reaction can arrive only if the retry
    // does so.
    ASSERT_TRUE(retry(timeline, echo_item(echo[0].transaction_id)));
    EXPECT_TRUE(wait_until([&] { return live_reactions(room, bobs, "🎉") == 1; }));
}

TEST_F(EventActions, DeletingAQueuedEchoDropsItAndASentEventIsRedacted) {
    auto room = make_room(false);
    auto timeline = open(room);
    // With the queue stopped the echo is certain to be unsent, which is the case where deleting
    // means dropping it.
    set_room_queue_enabled(room, false);
    ASSERT_TRUE(send_text(timeline, "передумал"));
    auto echo = echoes(room);
    ASSERT_EQ(echo.size(), 1u);
    auto txn = echo[0].transaction_id;
    auto dropped = run([timeline, txn]() -> QCoro::Task<kivo::Result<void>> {
        mx::ItemId key = echo_item(txn);
        co_return co_await redact_event(timeline, key);
    });
    ASSERT_TRUE(dropped) << dropped.error().display();
    EXPECT_TRUE(echoes(room).empty());
    // The echo has to leave the timeline as well as the queue, or the deleted message would remain
    // visible.
    EXPECT_TRUE(
        run([timeline, txn]() -> QCoro::Task<bool> { co_return timeline->item_by_transaction_id(txn) == nullptr; }));
    set_room_queue_enabled(room, true);

    // An echo whose request is already on its way can no longer be taken back; it arrives.
    auto answer = server_.request("POST", "/_test/delay",
                                  json{{"path_prefix", room_path(room) + "/send/m.room.message"}, {"ms", 1500}});
    // The 1500 ms delay keeps the next send unanswered long enough for the deletion to meet it in
    // flight.
    ASSERT_EQ(answer.status, 200);
    ASSERT_TRUE(send_text(timeline, "уже в пути"));
    std::string in_flight;
    for (const auto& e : echoes(room))
        if (e.state.kind != mx::EventSendState::Kind::Sent) in_flight = e.transaction_id;
    ASSERT_FALSE(in_flight.empty());
    auto too_late = run([timeline, in_flight]() -> QCoro::Task<kivo::Result<void>> {
        mx::ItemId key = echo_item(in_flight);
        co_return co_await redact_event(timeline, key);
    });
    // Refused with InvalidState and not reported as done, because the request can no longer be
    // recalled. The count of 1 below is this message; the dropped one is not on the server.
    ASSERT_FALSE(too_late);
    EXPECT_EQ(mx::kind_of(too_late.error()), mx::ErrorKind::InvalidState);
    EXPECT_TRUE(wait_until([&] { return events_of_type(room, "m.room.message").size() == 1; }));

    // Sent from alice's second device, so this client knows it by event id and has no echo of it
    // in its queue.
    auto own = say(alice2_.access_token, room, "моё");
    ASSERT_TRUE(timeline_has(timeline, own));
    auto redacted = run([timeline, own]() -> QCoro::Task<kivo::Result<void>> {
        mx::ItemId key = event_item(own);
        co_return co_await redact_event(timeline, key);
    });
    ASSERT_TRUE(redacted) << redacted.error().display();
    // Redaction keeps the event's id and type, so it is found among the messages as before; empty
    // content is the sign that it was redacted.
    EXPECT_TRUE(wait_until([&] {
        for (const auto& e : events_of_type(room, "m.room.message"))
            if (e.value("event_id", "") == own) return e["content"].empty();
        return false;
    }));
}

// The content is compared as dumped text. ordered_json keeps insertion order, so a reordered field
// fails the test as much as a changed value.
TEST_F(EventActions, PollStartVoteAndEndGoOutByteForByte) {
    auto room = make_room(false);
    auto timeline = open(room);
    auto started = run([timeline]() -> QCoro::Task<kivo::Result<void>> {
        std::vector<std::string> answers = {"Лес", "Море"};
        std::string question = "Куда едем?";
        // The 0 selections asked for here go out as max_selections 1, as the expected JSON below
        // shows.
        co_return co_await send_poll(timeline, question, answers, 0, PollKind::Undisclosed);
    });
    ASSERT_TRUE(started) << started.error().display();
    std::vector<json> starts;
    // Sending the poll may return before the server has it, hence the wait; the vote and the end
    // below are read at once.
    ASSERT_TRUE(wait_until([&] { return !(starts = events_of_type(room, "org.matrix.msc3381.poll.start")).empty(); }));
    // Answer ids follow position: "Лес" becomes a1 and "Море" a2, and the vote below names a2. The
    // text at the end is the fallback for clients without polls: the question, then the numbered
    // answers on their own lines.
    EXPECT_EQ(starts[0]["content"].dump(),
              R"({"org.matrix.msc3381.poll.start":{"question":{"org.matrix.msc1767.text":"Куда едем?"},)"
              R"("kind":"org.matrix.msc3381.poll.undisclosed","max_selections":1,"answers":[)"
              R"({"id":"a1","org.matrix.msc1767.text":"Лес"},{"id":"a2","org.matrix.msc1767.text":"Море"}]},)"
              R"("org.matrix.msc1767.text":"Куда едем?\n1. Лес\n2. Море"})");
    auto poll = starts[0].value("event_id", "");

    auto voted = run([timeline, poll]() -> QCoro::Task<kivo::Result<void>> {
        std::vector<std::string> ids = {"a2"};
        co_return co_await vote_poll(timeline, poll, ids);
    });
    ASSERT_TRUE(voted) << voted.error().display();
    auto votes = events_of_type(room, "org.matrix.msc3381.poll.response");
    ASSERT_EQ(votes.size(), 1u) << "a vote returns only once the server has it";
    EXPECT_EQ(votes[0]["content"].dump(), R"({"org.matrix.msc3381.poll.response":{"answers":["a2"]},)"
                                          R"("m.relates_to":{"rel_type":"m.reference","event_id":")" +
                                              poll + R"("}})");

    auto ended = run([timeline, poll]() -> QCoro::Task<kivo::Result<void>> {
        std::string text = "Голосование завершено: Куда едем?";
        co_return co_await end_poll(timeline, poll, text);
    });
    ASSERT_TRUE(ended) << ended.error().display();
    auto ends = events_of_type(room, "org.matrix.msc3381.poll.end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["content"].dump(),
              R"({"org.matrix.msc3381.poll.end":{},"org.matrix.msc1767.text":"Голосование завершено: Куда едем?",)"
              R"("m.relates_to":{"rel_type":"m.reference","event_id":")" +
                  poll + R"("}})");
}

TEST_F(EventActions, AVoteTheServerRefusesOrOnAnUnsentPollIsAFailure) {
    // Bob's room where responses need a level alice does not have.
    auto room = make_room(
        false, json{{"power_level_content_override", {{"events", {{"org.matrix.msc3381.poll.response", 50}}}}}});
    // Bob posts the poll over HTTP with the content poll_start_content() builds, so alice's client
    // has done nothing in the room before its vote.
    auto poll = call("PUT", room_path(room) + "/send/org.matrix.msc3381.poll.start/p1",
                     *poll_start_content("Да?", {"Да", "Нет"}, 1, PollKind::Disclosed), bob_.access_token)["event_id"]
                    .get<std::string>();
    auto timeline = open(room);
    auto refused = run([timeline, poll]() -> QCoro::Task<kivo::Result<void>> {
        std::vector<std::string> ids = {"a1"};
        co_return co_await vote_poll(timeline, poll, ids);
    });
    ASSERT_FALSE(refused);
    // http_of() is non-null only for an error that carries an HTTP answer, so this shows the
    // refusal came from the server; it also guards the dereference below.
    ASSERT_NE(mx::http_of(refused.error()), nullptr);
    EXPECT_EQ(mx::http_of(refused.error())->status, 403);
    EXPECT_TRUE(events_of_type(room, "org.matrix.msc3381.poll.response").empty());

    // A local echo's transaction id is no event id: nothing is sent.
    auto unsent = run([timeline]() -> QCoro::Task<kivo::Result<void>> {
        // Event ids start with "$", so this text fails to parse as one and the error is of kind
        // Identifier.
        std::string txn = "kivo-txn-1", text = "конец";
        co_return co_await end_poll(timeline, txn, text);
    });
    ASSERT_FALSE(unsent);
    EXPECT_EQ(mx::kind_of(unsent.error()), mx::ErrorKind::Identifier);
    EXPECT_TRUE(events_of_type(room, "org.matrix.msc3381.poll.end").empty());
}

TEST_F(EventActions, PinAndUnpinWithTheRight) {
    auto room = make_room(true);
    auto e1 = say(bob_.access_token, room, "один");
    auto e2 = say(bob_.access_token, room, "два");
    auto timeline = open(room);
    // Alice created the room and has the creator's level, which is enough to send the
    // pinned-events state.
    EXPECT_TRUE(run([timeline]() -> QCoro::Task<bool> { co_return co_await can_pin_events(timeline); }));
    auto pin = [&](const std::string& id, bool on) {
        return run([timeline, id, on]() -> QCoro::Task<kivo::Result<void>> {
            co_return co_await set_event_pinned(timeline, id, on);
        });
    };
    // Reads the state as the server has it; the trailing slash in the path stands for the empty
    // state key. Any status but 200 gives a null value, which equals none of the expected arrays.
    auto pinned = [&] {
        auto answer = server_.request("GET", room_path(room) + "/state/m.room.pinned_events/", nullptr,
                                      bob_.access_token);
        return answer.status == 200 ? answer.body["pinned"] : json();
    };
    // Each accepted change adds one state event to the room's history, so an unchanged count
    // proves that a call sent nothing.
    auto pin_events = [&] { return events_of_type(room, "m.room.pinned_events").size(); };

    ASSERT_TRUE(pin(e1, true));  // no pinned-events state yet
    EXPECT_EQ(pinned(), json::array({e1}));
    ASSERT_TRUE(pin(e2, true));
    // A new pin goes to the end, so the list keeps the order of pinning.
    EXPECT_EQ(pinned(), json::array({e1, e2}));
    ASSERT_TRUE(pin(e1, true));
    EXPECT_EQ(pin_events(), 2u) << "pinning a pinned event sends nothing";
    ASSERT_TRUE(pin(e1, false));
    EXPECT_EQ(pinned(), json::array({e2}));
    ASSERT_TRUE(pin(e1, false));
    // Three in all: pin e1, pin e2, unpin e1. The repeated pin and the repeated unpin added none.
    EXPECT_EQ(pin_events(), 3u) << "unpinning an event that is not pinned sends nothing";

    // Only the first of two occurrences goes.
    call("PUT", room_path(room) + "/state/m.room.pinned_events/", json{{"pinned", json::array({e1, e2, e1})}},
         alice2_.access_token);
    // The list was just replaced from another device and nothing waits for the sync. Working from
    // the old [e2] would find no e1 to remove and leave [e1, e2, e1]; the expected [e2, e1] needs
    // the current list.
    ASSERT_TRUE(pin(e1, false));
    EXPECT_EQ(pinned(), json::array({e2, e1}));

    // The sigil with nothing after it is not a valid event id.
    auto bad = pin("$", true);
    ASSERT_FALSE(bad);
    EXPECT_EQ(mx::kind_of(bad.error()), mx::ErrorKind::Identifier);
}

TEST_F(EventActions, PinningWithoutTheRightIsRefusedAndReportedAsSuch) {
    // Bob creates the room, so alice has the default level 0, below what state events need unless
    // the power levels say otherwise.
    auto room = make_room(false);
    auto e1 = say(bob_.access_token, room, "один");
    auto timeline = open(room);
    EXPECT_FALSE(run([timeline]() -> QCoro::Task<bool> { co_return co_await can_pin_events(timeline); }));
    // Called in spite of the negative answer above: the function must pass on the server's 403 and
    // not report success.
    auto refused = run([timeline, e1]() -> QCoro::Task<kivo::Result<void>> {
        co_return co_await set_event_pinned(timeline, e1, true);
    });
    ASSERT_FALSE(refused) << "a pin the server refused is never done";
    ASSERT_NE(mx::http_of(refused.error()), nullptr);
    EXPECT_EQ(mx::http_of(refused.error())->status, 403);
    EXPECT_TRUE(events_of_type(room, "m.room.pinned_events").empty());

    // Bob gives alice the level for pins only: the answer follows the room's current power levels.
    auto levels = call("GET", room_path(room) + "/state/m.room.power_levels/", nullptr, bob_.access_token);
    levels["events"]["m.room.pinned_events"] = 0;
    call("PUT", room_path(room) + "/state/m.room.power_levels/", levels, bob_.access_token);
    // The new levels reach the client by sync, so the answer turns true only after a while.
    EXPECT_TRUE(wait_until(
        [&] { return run([timeline]() -> QCoro::Task<bool> { co_return co_await can_pin_events(timeline); }); }));
}

TEST_F(EventActions, MediaIsSavedWholeOrNotAtAll) {
    // Well above the 300,000 bytes after which the cut downloads below break off, so those stop in
    // the middle of the file.
    const std::string plain = pattern_bytes(700'000);
    const auto dir = dir_.path() / "saved";
    fs::create_directory(dir);
    const auto target = dir / "файл.bin";

    // Plain and encrypted files arrive whole, replacing what was there.
    write_all(target, "старое");
    ASSERT_TRUE(save(upload(plain, "application/octet-stream"), target));
    EXPECT_EQ(read_all(target), plain);
    auto encrypted = upload_encrypted(plain);
    // Removing the file first makes this save create it, while the plain save above replaced an
    // existing one.
    fs::remove(target);
    auto saved = save(encrypted, target);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(read_all(target), plain);

    // Every failure leaves the existing file as it was and no partial file beside it.
    write_all(target, "старое");
    // A well-formed hash of the right length, 32 bytes each of value 7, so the failure is a
    // mismatch after the download and not a parse error. `encrypted` itself stays intact for later
    // cases.
    json wrong_hash = encrypted;
    wrong_hash["hashes"]["sha256"] = mx::base64_encode_unpadded(std::vector<std::uint8_t>(32, 7));
    // The server's and the network's failures keep their own texts: the file is not to blame.
    struct Case {
        const char* what;
        json source;
        // The server rule to install just before this case's save; empty where the source itself
        // causes the failure.
        std::optional<json> cut;
        std::string text;  // how the error starts: a cut is "incomplete" or "failed" as it falls
    };
    const json cut_midway = {{"path_prefix", "/_matrix/client/v1/media/download"}, {"cut_after_bytes", 300'000}};
    // The uploads in this table run while it is built, before a cut rule is installed.
    std::vector<Case> cases = {
        {"wrong hash", wrong_hash, std::nullopt, "decrypt file: encrypted file: hash mismatch"},
        {"plain cut mid-way", upload(plain, "application/octet-stream"), cut_midway, "download media: download "},
        {"encrypted cut mid-way", encrypted, cut_midway, "download encrypted file: download media: download "},
        {"unknown media", json("mxc://" + server_.server_name() + "/nosuchmedia"), std::nullopt,
         "download media: Media not found. (M_NOT_FOUND, HTTP 404)"},
        {"no source", json(), std::nullopt, kNoMediaSource},
    };
    // All cases share one target without rewriting it: each must leave "старое" in place for the
    // next.
    for (const auto& c : cases) {
        if (c.cut) fail_next(*c.cut);
        auto failed = save(c.source, target);
        ASSERT_FALSE(failed) << c.what;
        // Only the start is compared, since the rest of a cut download's message depends on how
        // the connection broke.
        EXPECT_TRUE(failed.error().display().starts_with(c.text)) << c.what << ": " << failed.error().display();
        EXPECT_EQ(read_all(target), "старое") << c.what;
        // The target being the only name in the folder shows that no temporary file was left
        // behind.
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"файл.bin"}) << c.what;
    }
    // The table checks texts only; this repeats the hash case for the error kind that callers can
    // branch on.
    auto hash_error = save(wrong_hash, target);
    ASSERT_FALSE(hash_error);
    EXPECT_EQ(mx::kind_of(hash_error.error()), mx::ErrorKind::Crypto);

    // A folder that does not exist: nothing is created.
    EXPECT_FALSE(save(encrypted, dir / "нет" / "a.bin"));
    EXPECT_FALSE(fs::exists(dir / "нет"));

    // What is wrong with the place is told in Russian, naming it, for plain and encrypted files.
    write_all(dir / "обычный", "x");
    // Two more bad places: a regular file used as the parent folder, and a folder where the file
    // itself should go.
    fs::create_directory(dir / "папка");
    const struct {
        fs::path target;
        std::string text;
    } places[] = {
        {dir / "нет" / "a.bin", "папка «" + (dir / "нет").string() + "» не существует"},
        {dir / "обычный" / "a.bin", "«" + (dir / "обычный").string() + "» — не папка"},
        {dir / "папка", "не удалось записать файл «папка»"},
#ifdef __linux__
        // Closed to writing for every user, root too.
        {fs::path("/proc/sys") / "a.bin", "нет права записи в папку «/proc/sys»"},
#endif
    };
    // Both kinds of source go to each place, as they must give the same text there, without the
    // download or decrypt prefixes seen above.
    const std::vector<json> sources = {json(upload(plain, "application/octet-stream")), encrypted};
    for (const auto& p : places)
        for (const json& source : sources) {
            auto failed = save(source, p.target);
            ASSERT_FALSE(failed) << p.target;
            // Compared in full, unlike the download failures: these texts have no variable tail.
            EXPECT_EQ(failed.error().display(), p.text);
        }
    EXPECT_FALSE(fs::exists(dir / "нет"));
    EXPECT_TRUE(fs::is_directory(dir / "папка"));
    // The folder that stood in the file's place is neither replaced nor written into.
    EXPECT_TRUE(fs::is_empty(dir / "папка"));
}

TEST_F(EventActions, DownloadMediaGivesThePlainBytes) {
    const std::string plain = pattern_bytes(50'000);
    auto client = client_;
    // Takes the same two source forms as save(), but returns the bytes in memory.
    auto fetch = [&](json source) {
        return run([client, source]() -> QCoro::Task<kivo::Result<QByteArray>> {
            co_return co_await download_media(client, source);
        });
    };
    auto from_plain = fetch(upload(plain, "image/png"));
    ASSERT_TRUE(from_plain) << from_plain.error().display();
    EXPECT_EQ(from_plain->toStdString(), plain);
    // The uploaded bytes are ciphertext, so equality with `plain` shows that the download was
    // decrypted.
    auto from_encrypted = fetch(upload_encrypted(plain));
    ASSERT_TRUE(from_encrypted) << from_encrypted.error().display();
    EXPECT_EQ(from_encrypted->toStdString(), plain);
    // A number is neither an mxc string nor a "file" object, so it counts as having no media and
    // gives a readable error instead of a JSON type exception.
    auto none = fetch(json(42));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "у сообщения нет файла");
}
