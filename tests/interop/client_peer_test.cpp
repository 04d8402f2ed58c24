// Our client and the matrix-js-sdk peer in a plain room: each sees the other's replies, edits,
// reactions and media.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "support/peer.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace kivo::interop {
namespace {

namespace fs = std::filesystem;
// Drives our client and one js peer against a homeserver that the fixture starts for the test.
// SetUp clears the logs and starts the server; the test body then registers both users, logs our
// client in and starts its sync before any room exists, so the invite and later events reach us
// through that sync. Two kinds of wait alternate: peer calls, which block this thread, and
// wait_until or QCoro::waitFor, which run our event loop. What we send is therefore waited out on
// our side before the peer is asked for it, and event ids tie the two views together.
constexpr auto kPassword = "correct horse battery staple";

// Runs our client's event loop until `done` holds (the peer's calls block it, ours must not).
using kivo::test::wait_until;

// JSON strings must be valid UTF-8, so raw file bytes cross the peer's calls as base64. The first
// three bytes of our picture below, 7, 38 and 69, become "ByZF".
std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }

// After SetUp only the server runs. The test fills peer_, client_ and sync_ as it goes, and a
// failed ASSERT can leave it at any point, so TearDown and report() accept them as null.
class ClientWithPeer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // One directory per test, named suite.test. It is emptied first, so a log tail in a
        // failure message belongs to this run.
        log_dir_ = fs::path(KIVO_INTEROP_LOG_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
        std::error_code ec;
        fs::remove_all(log_dir_, ec);
        fs::create_directories(log_dir_, ec);
        server_ = std::make_unique<test::TestHomeserver>();
        ASSERT_TRUE(server_->start()) << server_->error();
    }
    void TearDown() override {
        // The users of a connection go before what they use: sync stops while its client lives,
        // the client shuts down while the server still answers, and the peer ends before the
        // server.
        if (sync_) (void)QCoro::waitFor(sync_->stop());
        if (client_) QCoro::waitFor(client_->shutdown());
        peer_.reset();
        server_.reset();
    }
    std::string report(const Error& error) const {
        return error.display() + "\npeer log:\n" + (peer_ ? peer_->log_tail() : "") + "full logs in " +
               log_dir_.string();
    }

    fs::path log_dir_;
    // Holds the client's store and the picture to send. Members are destroyed in reverse order, so
    // the directory outlives client_ and sync_.
    QTemporaryDir dir_;
    std::unique_ptr<test::TestHomeserver> server_;
    std::unique_ptr<Peer> peer_;
    std::shared_ptr<mx::Client> client_;
    std::shared_ptr<mx::SyncService> sync_;
};

// Expands to several statements and leaves two names behind: STEP(js, ...) declares js_result and
// js. It can't be the unbraced body of an if, and since ASSERT_TRUE returns, it fits only void
// functions where report() is in scope.
#define STEP(var, expr)                                                    \
    auto var##_result = (expr);                                            \
    ASSERT_TRUE(var##_result.has_value()) << report(var##_result.error()); \
    auto var = std::move(*var##_result)

// The echo says Sent, or the event is back from the server already.
bool sent(const std::shared_ptr<mx::Timeline>& t, const std::string& txn, std::string* event_id) {
    // The transaction id is known once we send, the event id only after the server has answered,
    // so the lookup goes by the first and hands out the second.
    auto item = t->item_by_transaction_id(txn);
    if (!item) return false;
    const mx::EventItem* e = item->event();
    bool done = !e->is_local || (e->send_state && e->send_state->kind == mx::EventSendState::Kind::Sent);
    // Without an event id the answer is still "not yet", and *event_id is written only on success,
    // so wait_until can keep polling.
    if (!done || !e->event_id) return false;
    *event_id = *e->event_id;
    return true;
}

TEST_F(ClientWithPeer, RepliesEditsReactionsAndMediaBothWays) {
    auto started = Peer::start("js", PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir_});
    ASSERT_TRUE(started) << started.error().display();
    // Moved into the fixture before the first STEP, whose failure message reads the peer's log
    // through peer_.
    peer_ = std::move(*started);
    STEP(js, peer_->call("register",
                         {{"base_url", server_->base_url_string()}, {"username", "js"}, {"password", kPassword}}));
    const std::string js_id = js["user_id"];
    auto me = server_->register_user("kivo", kPassword);

    mx::ClientBuilder builder;
    builder.homeserver_url(server_->base_url())
        .sqlite_store(fs::path(dir_.path().toStdString()) / "store", mx::SecretString("p"));
    auto built = QCoro::waitFor(builder.build());
    ASSERT_TRUE(built) << built.error().display();
    client_ = *built;
    ASSERT_TRUE(QCoro::waitFor(client_->login_password("kivo", mx::SecretString(kPassword), "Kivo interop")));
    sync_ = mx::SyncService::build(client_);
    ASSERT_TRUE(QCoro::waitFor(sync_->start()));

    // Unencrypted, so the relations and bodies matched below can be read straight from the event
    // content.
    STEP(created, peer_->call("create_room", {{"name", "Plain"}, {"encrypted", false}, {"invite", {me.user_id}}}));
    const std::string room_id = created["room_id"];
    std::shared_ptr<mx::Room> room;
    // The invite comes in through sync. The lambda assigns and tests at once, which leaves room
    // set when the wait ends.
    ASSERT_TRUE(wait_until([&] { return (room = client_->get_room(*mx::RoomId::parse(room_id))) != nullptr; }));
    ASSERT_TRUE(QCoro::waitFor(room->join()));
    STEP(joined, peer_->call("wait_member", {{"room_id", room_id}, {"user_id", me.user_id}}));
    auto t = QCoro::waitFor(room->timeline());
    ASSERT_TRUE(t);
    auto timeline = *t;

    // The peer speaks first; we reply, edit our reply and react to its message.
    STEP(hello, peer_->call("send", {{"room_id", room_id}, {"body", "hello from js"}}));
    const std::string js_msg = hello["event_id"];
    // Our reply and our reaction both act on this message, so it has to be in our timeline first.
    ASSERT_TRUE(wait_until([&] { return timeline->item_by_event_id(js_msg) != nullptr; }));
    auto reply = QCoro::waitFor(
        timeline->send_reply(json{{"msgtype", "m.text"}, {"body", "our reply"}}, *mx::EventId::parse(js_msg)));
    ASSERT_TRUE(reply) << reply.error().display();
    std::string our_reply;
    ASSERT_TRUE(wait_until([&] { return sent(timeline, reply->transaction_id(), &our_reply); }));
    // A content_match key is a path whose steps are split by "|", because Matrix field names such
    // as m.in_reply_to contain dots themselves.
    STEP(saw_reply,
         peer_->call("expect_event", {{"room_id", room_id},
                                      {"sender", me.user_id},
                                      {"content_match", {{"m.relates_to|m.in_reply_to|event_id", js_msg}}}}));
    EXPECT_EQ(saw_reply["event_id"], our_reply);

    // Stricter than sent(), which already accepts a local echo marked Sent: here the server's own
    // copy must have replaced the echo before we edit it.
    ASSERT_TRUE(wait_until([&] {
        return timeline->item_by_event_id(our_reply) && !timeline->item_by_event_id(our_reply)->event()->is_local;
    }));
    ASSERT_TRUE(QCoro::waitFor(
        timeline->edit(*mx::EventId::parse(our_reply), json{{"msgtype", "m.text"}, {"body", "our reply, edited"}})));
    ASSERT_TRUE(QCoro::waitFor(timeline->toggle_reaction(*mx::EventId::parse(js_msg), "👍")));
    ASSERT_TRUE(wait_until([&] { return !client_->send_queue().for_room(room_id)->has_unsent(); }));
    // all_of holds for an empty list too, so echoes that have already been removed count as
    // delivered. An echo in another state keeps the wait going until it fails.
    ASSERT_TRUE(wait_until([&] {
        auto echoes = client_->send_queue().for_room(room_id)->local_echoes();
        return std::all_of(echoes.begin(), echoes.end(),
                           [](const mx::LocalEcho& e) { return e.state.kind == mx::EventSendState::Kind::Sent; });
    }));
    STEP(saw_edit, peer_->call("expect_event", {{"room_id", room_id},
                                                {"sender", me.user_id},
                                                {"content_match",
                                                 {{"m.relates_to|rel_type", "m.replace"},
                                                  {"m.relates_to|event_id", our_reply},
                                                  {"m.new_content|body", "our reply, edited"}}}}));
    STEP(saw_reaction, peer_->call("expect_event", {{"room_id", room_id},
                                                    {"type", "m.reaction"},
                                                    {"sender", me.user_id},
                                                    {"content_match",
                                                     {{"m.relates_to|event_id", js_msg}, {"m.relates_to|key", "👍"}}}}));

    // Our picture reaches the peer byte for byte.
    std::string picture(3000, '\0');
    // 31 is odd, so i * 31 + 7 takes all 256 byte values before it repeats: 7, 38, 69 and so on,
    // with 255 at i = 8. Zero bytes and invalid UTF-8 are thus part of the content.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 31 + 7);
    auto path = fs::path(dir_.path().toStdString()) / "ours.png";
    {
        // The scope closes the stream, so the bytes are on disk before send_attachment gets the
        // path.
        std::ofstream out(path, std::ios::binary);
        out << picture;
    }
    auto attachment = QCoro::waitFor(timeline->send_attachment(path.string(), "image/png", {}));
    ASSERT_TRUE(attachment) << attachment.error().display();
    std::string our_image;
    ASSERT_TRUE(wait_until([&] { return sent(timeline, attachment->transaction_id(), &our_image); }));
    STEP(saw_image,
         peer_->call("expect_event",
                     {{"room_id", room_id}, {"sender", me.user_id}, {"content_match", {{"msgtype", "m.image"}}}}));
    // The address comes from the event as the peer received it, so this covers both the event's
    // url and the stored bytes.
    STEP(downloaded, peer_->call("download", {{"mxc", saw_image["content"]["url"]}}));
    EXPECT_EQ(downloaded["base64"], base64(picture));

    // The peer replies to us, edits its first message, reacts to our reply and sends a file.
    STEP(js_reply, peer_->call("send_event", {{"room_id", room_id},
                                              {"type", "m.room.message"},
                                              {"content",
                                               {{"msgtype", "m.text"},
                                                {"body", "js answers"},
                                                {"m.relates_to", {{"m.in_reply_to", {{"event_id", our_reply}}}}}}}}));
    // The outer body with "* " is the fallback text. The wait below looks for the text without the
    // star, which only m.new_content provides.
    STEP(js_edit,
         peer_->call("send_event", {{"room_id", room_id},
                                    {"type", "m.room.message"},
                                    {"content",
                                     {{"msgtype", "m.text"},
                                      {"body", "* hello, edited by js"},
                                      {"m.new_content", {{"msgtype", "m.text"}, {"body", "hello, edited by js"}}},
                                      {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", js_msg}}}}}}));
    STEP(js_react,
         peer_->call(
             "send_event",
             {{"room_id", room_id},
              {"type", "m.reaction"},
              {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", our_reply}, {"key", "🎉"}}}}}}));
    std::string theirs(2000, '\0');
    // Another step and start than our picture's (3, 20, 37), so mixing up the two files would
    // show.
    for (std::size_t i = 0; i < theirs.size(); ++i) theirs[i] = static_cast<char>(i * 17 + 3);
    STEP(uploaded, peer_->call("upload", {{"base64", base64(theirs)}, {"mime", "image/png"}, {"name", "js.png"}}));
    STEP(js_image,
         peer_->call("send_event",
                     {{"room_id", room_id},
                      {"type", "m.room.message"},
                      {"content", {{"msgtype", "m.image"}, {"body", "js.png"}, {"url", uploaded["content_uri"]}}}}));

    // One wait for all four effects, since sync may deliver them in separate batches. The edit is
    // looked for under js_msg, the id of the message it changes.
    ASSERT_TRUE(wait_until([&] {
        auto r = timeline->item_by_event_id(js_reply["event_id"].get<std::string>());
        auto edited = timeline->item_by_event_id(js_msg);
        auto mine = timeline->item_by_event_id(our_reply);
        auto image = timeline->item_by_event_id(js_image["event_id"].get<std::string>());
        return r && edited && mine && image && edited->event()->message() &&
               edited->event()->message()->body == "hello, edited by js" && !mine->event()->reactions.empty();
    }));
    auto r = timeline->item_by_event_id(js_reply["event_id"].get<std::string>())->event()->msg_like()->in_reply_to;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->event_id, our_reply);
    EXPECT_EQ(r->kind, mx::InReplyTo::Kind::Ready);
    // The wait above ended only once reactions was not empty, so index 0 exists.
    auto reaction = timeline->item_by_event_id(our_reply)->event()->reactions[0];
    EXPECT_EQ(reaction.key, "🎉");
    EXPECT_EQ(reaction.senders[0].user_id, js_id);
    auto image = timeline->item_by_event_id(js_image["event_id"].get<std::string>())->event()->message();
    // Plain media has a bare mxc string as its source; the string check must pass before
    // get<std::string>() below, which throws on another JSON type.
    ASSERT_TRUE(image && image->source && image->source->is_string());
    auto bytes = QCoro::waitFor(client_->media().get_media_content(
        mx::MediaRequest{*mx::MxcUri::parse(image->source->get<std::string>()), std::nullopt}));
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(bytes->toStdString(), theirs);
}

}  // namespace
}  // namespace kivo::interop
