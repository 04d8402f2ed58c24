// Our client against the matrix-js-sdk peer (Rust crypto) through the test homeserver: Megolm
// messages both ways in an encrypted room, by hand and through our timeline and send queue, and
// encrypted files both ways.
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/encrypted_media.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "support/peer.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace kivo::interop {
namespace {

namespace fs = std::filesystem;
using test::encode_segment;

// Each test builds its own server, a js peer named bob and our client as alice, then walks one
// exchange through an encrypted room. The setup order is the same: log in, start the encryption
// driver, start sync, create the room with encryption already on, then let bob join and learn
// alice's device. The first test calls the driver by hand and carries ciphertext over plain
// requests, while the other two go through the timeline and the send queue and find messages with
// find_body. Peer calls block our event loop, so queued sends are waited for in our own timeline
// before bob is asked about them.
constexpr auto kPassword = "correct horse battery staple";

using kivo::test::wait_until;

// Neither the send queue nor the timeline takes part, so a failure here points to the driver, the
// key exchange or the peer.
TEST(OurClientInterop, MegolmMessagesBothWaysWithTheJsPeer) {
    // Each test in this file has its own fixed directory name, so clearing it leaves the other
    // tests' logs in place.
    fs::path log_dir = fs::path(KIVO_INTEROP_LOG_DIR) / "OurClientInterop";
    std::error_code ec;
    fs::remove_all(log_dir, ec);
    fs::create_directories(log_dir, ec);
    // Declared before the peer and the client, so it is destroyed after them, also when an ASSERT
    // leaves the test early.
    test::TestHomeserver server(QStringList{"--log-requests"});
    ASSERT_TRUE(server.start()) << server.error();
    QTemporaryDir store;

    auto peer_r = Peer::start("bob", PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir});
    ASSERT_TRUE(peer_r) << peer_r.error().display();
    // Refers into peer_r, which must stay alive and unmoved for as long as bob is used.
    auto& bob = **peer_r;
    auto bob_ids = bob.call("register",
                            {{"base_url", server.base_url_string()}, {"username", "bob"}, {"password", kPassword}});
    ASSERT_TRUE(bob_ids) << bob_ids.error().display() << bob.log_tail();
    const std::string bob_id = (*bob_ids)["user_id"];

    server.register_user("alice", kPassword);
    mx::ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .sqlite_store(fs::path(store.path().toStdString()) / "a", mx::SecretString("pass"));
    auto built = QCoro::waitFor(builder.build());
    ASSERT_TRUE(built) << built.error().display();
    const auto& client = *built;
    auto session = QCoro::waitFor(client->login_password("alice", mx::SecretString(kPassword), "Kivo"));
    ASSERT_TRUE(session) << session.error().display();
    // Started after login and before sync, so the driver is in place before the first sync
    // response can bring keys.
    auto driver_r = QCoro::waitFor(mx::E2eeDriver::start(client));
    ASSERT_TRUE(driver_r) << driver_r.error().display();
    auto driver = *driver_r;
    // Long polls are limited to 1000 ms, so an idle sync request ends soon. Retries while offline
    // begin at 100 ms and wait at most 400 ms, so a short break costs the test little.
    auto sync = mx::SyncService::build(client,
                                       mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(1000),
                                                              .offline_retry_first = std::chrono::milliseconds(100),
                                                              .offline_retry_max = std::chrono::milliseconds(400)});
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    const std::string alice_id = session->user_id.str();
    // An owned copy of the token for the direct requests below, which act as alice without going
    // through our client.
    const std::string token(session->access_token.view());

    // The encryption event is part of the room's initial state, so no message can precede it. In
    // the nested braces of initial_state the outermost pair makes the array and the next one its
    // single event object.
    json body{
        {"preset", "private_chat"},
        {"invite", {bob_id}},
        {"initial_state",
         {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server.request("POST", "/_matrix/client/v3/createRoom", body, token);
    ASSERT_EQ(created.status, 200);
    const std::string room = created.body["room_id"];
    auto joined = bob.call("join", {{"room_id", room}});
    ASSERT_TRUE(joined) << joined.error().display() << bob.log_tail();
    // A Megolm room key goes only to devices the sender knows. Without this wait bob's reply could
    // be encrypted before he has alice's device, and she could not read it.
    auto device_known = bob.call("wait_device", {{"user_id", alice_id}, {"device_id", session->device_id.str()}});
    ASSERT_TRUE(device_known) << device_known.error().display() << bob.log_tail();

    // Ours to theirs.
    std::vector<std::string> members{alice_id, bob_id};
    // The member list names the users who are to get the room key. The result is the content of an
    // m.room.encrypted event, which the test has to send itself.
    auto encrypted = QCoro::waitFor(driver->encrypt_room_event(
        room, members, {}, "m.room.message", json{{"msgtype", "m.text"}, {"body", "Привет от Kivo"}}));
    ASSERT_TRUE(encrypted) << encrypted.error().display();
    // The path carries the outer type m.room.encrypted, since the real type is inside the
    // ciphertext, and k1 is the transaction id. Room ids contain characters such as "!" and ":",
    // hence the encoding.
    auto sent = server.request("PUT", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/m.room.encrypted/k1",
                               *encrypted, token);
    ASSERT_EQ(sent.status, 200);
    // require_encrypted is set so that a message with this body sent in the clear does not satisfy
    // the call.
    auto got = bob.call(
        "expect_message",
        {{"room_id", room}, {"body", "Привет от Kivo"}, {"sender", alice_id}, {"require_encrypted", true}});
    ASSERT_TRUE(got) << got.error().display() << bob.log_tail();
    EXPECT_EQ((*got)["event_id"], sent.body["event_id"]);

    // Theirs to ours.
    auto reply = bob.call("send", {{"room_id", room}, {"body", "Hi Kivo"}});
    ASSERT_TRUE(reply) << reply.error().display() << bob.log_tail();
    // Fetches the stored event directly, so what goes to the driver is the ciphertext exactly as
    // the server holds it.
    auto event = server.request("GET",
                                "/_matrix/client/v3/rooms/" + encode_segment(room) + "/event/" +
                                    encode_segment((*reply)["event_id"].get<std::string>()),
                                nullptr, token);
    ASSERT_EQ(event.status, 200);
    std::string last;
    std::optional<mx::crypto::DecryptedRoomEvent> decrypted;
    // The room key travels apart from the message, as a to-device event that arrives through sync,
    // so the first attempts may fail. Waiting runs the event loop that lets the key in, and last
    // keeps the newest error for the failure message.
    bool ok = wait_until([&] {
        auto r = QCoro::waitFor(driver->decrypt_room_event(room, event.body));
        if (r) decrypted = std::move(*r);
        else last = r.error().display();
        return r.has_value();
    });
    ASSERT_TRUE(ok) << last << bob.log_tail();
    EXPECT_EQ(decrypted->event["content"]["body"], "Hi Kivo");

    EXPECT_TRUE(QCoro::waitFor(sync->stop()));
    QCoro::waitFor(client->shutdown());
}

// Finds a message by its exact current text. Local echoes are skipped, so a hit on our own message
// means it has come back from the server and been decrypted. The pointer is not owning: it is good
// only while the timeline keeps that item.
const mx::EventItem* find_body(const std::shared_ptr<mx::Timeline>& t, const std::string& body) {
    for (const auto& item : t->items())
        if (const mx::EventItem* e = item->event(); e && !e->is_local && e->message() && e->message()->body == body)
            return e;
    // Reads as "not yet" to the wait_until callers, which ask again.
    return nullptr;
}

// The same exchange as a user meets it: our timeline shows what the peer sends, our send queue
// encrypts what we send, and files go both ways encrypted.
TEST(OurClientInterop, TimelineAndSendQueueWithTheJsPeer) {
    fs::path log_dir = fs::path(KIVO_INTEROP_LOG_DIR) / "OurClientInteropTimeline";
    std::error_code ec;
    fs::remove_all(log_dir, ec);
    fs::create_directories(log_dir, ec);
    test::TestHomeserver server(QStringList{"--log-requests"});
    ASSERT_TRUE(server.start()) << server.error();
    QTemporaryDir store;

    auto peer_r = Peer::start("bob", PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir});
    ASSERT_TRUE(peer_r) << peer_r.error().display();
    auto& bob = **peer_r;
    auto bob_ids = bob.call("register",
                            {{"base_url", server.base_url_string()}, {"username", "bob"}, {"password", kPassword}});
    ASSERT_TRUE(bob_ids) << bob_ids.error().display() << bob.log_tail();
    const std::string bob_id = (*bob_ids)["user_id"];

    server.register_user("alice", kPassword);
    mx::ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .sqlite_store(fs::path(store.path().toStdString()) / "a", mx::SecretString("pass"));
    auto built = QCoro::waitFor(builder.build());
    ASSERT_TRUE(built) << built.error().display();
    auto client = *built;
    auto session = QCoro::waitFor(client->login_password("alice", mx::SecretString(kPassword), "Kivo"));
    ASSERT_TRUE(session) << session.error().display();
    // The result is kept for the whole test: the wait for the room's recipients below asks this
    // driver.
    auto driver_r = QCoro::waitFor(mx::E2eeDriver::start(client));
    ASSERT_TRUE(driver_r) << driver_r.error().display();
    auto sync = mx::SyncService::build(client,
                                       mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(1000),
                                                              .offline_retry_first = std::chrono::milliseconds(100),
                                                              .offline_retry_max = std::chrono::milliseconds(400)});
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    const std::string alice_id = session->user_id.str();

    json body{
        {"preset", "private_chat"},
        {"invite", {bob_id}},
        {"initial_state",
         {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server.request("POST", "/_matrix/client/v3/createRoom", body,
                                  std::string(session->access_token.view()));
    ASSERT_EQ(created.status, 200);
    const std::string room_id = created.body["room_id"];
    auto joined = bob.call("join", {{"room_id", room_id}});
    ASSERT_TRUE(joined) << joined.error().display() << bob.log_tail();
    ASSERT_TRUE(bob.call("wait_device", {{"user_id", alice_id}, {"device_id", session->device_id.str()}}));
    std::shared_ptr<mx::Room> room;
    // Three things must hold before we send: sync has brought the room, its encryption state is
    // known, and the driver counts two key recipients, alice and bob. With a count of 1 the
    // message could go out under a key that one of them never gets. The order of the tests also
    // guards against a null room.
    ASSERT_TRUE(wait_until([&] {
        room = client->get_room(*mx::RoomId::parse(room_id));
        return room && room->info()->is_encrypted() && (*driver_r)->room_key_recipients(room_id).size() == 2;
    }));
    auto timeline = QCoro::waitFor(mx::TimelineBuilder(room).build());
    ASSERT_TRUE(timeline) << timeline.error().display();
    // A reference to the pointer inside the result, not a copy, so t.reset() at the end releases
    // the one held there.
    auto& t = *timeline;

    // Ours, through the send queue.
    ASSERT_TRUE(QCoro::waitFor(t->send("m.room.message", json{{"msgtype", "m.text"}, {"body", "Из очереди Kivo"}})));
    // The peer's calls block without running our event loop: the queue sends first, and its
    // message comes back to our timeline through sync (decrypted with our own session).
    ASSERT_TRUE(wait_until([&] { return find_body(t, "Из очереди Kivo") != nullptr; }));
    auto got = bob.call(
        "expect_message",
        {{"room_id", room_id}, {"body", "Из очереди Kivo"}, {"sender", alice_id}, {"require_encrypted", true}});
    ASSERT_TRUE(got) << got.error().display() << bob.log_tail();

    // Theirs, in our timeline.
    ASSERT_TRUE(bob.call("send", {{"room_id", room_id}, {"body", "Hi from js"}}));
    const mx::EventItem* theirs = nullptr;
    // The lambda stores the item it found, so the checks below look at the very item that ended
    // the wait.
    ASSERT_TRUE(wait_until([&] { return (theirs = find_body(t, "Hi from js")) != nullptr; })) << bob.log_tail();
    // The matching body shows the text is readable; this shows that it came from an encrypted
    // event and not from one in the clear.
    ASSERT_TRUE(theirs->encryption);
    EXPECT_EQ(theirs->sender, bob_id);

    // A file from us: the peer checks the hash and decrypts it.
    QByteArray ours(3000, '\0');
    // Bytes run 0, 31, 62 and so on, and 31 being odd, all 256 values occur before the pattern
    // repeats at i = 256. The zero bytes would expose any handling of the content as a C string.
    for (int i = 0; i < ours.size(); ++i) ours[i] = static_cast<char>(i * 31);
    // The upload holds only ciphertext. The returned description, with the key and hash needed to
    // read it, goes into the message's file field and so travels inside the encrypted event.
    auto file = QCoro::waitFor(mx::upload_encrypted_file(*client, ours, std::string("ours.bin")));
    ASSERT_TRUE(file) << file.error().display();
    ASSERT_TRUE(
        QCoro::waitFor(t->send("m.room.message", json{{"msgtype", "m.file"}, {"body", "ours.bin"}, {"file", *file}})));
    // The upload is finished by now, but the message that points to it is still queued; it must
    // leave before the blocking call below.
    ASSERT_TRUE(wait_until([&] { return find_body(t, "ours.bin") != nullptr; }));
    auto their_copy = bob.call("expect_file",
                               {{"room_id", room_id}, {"body", "ours.bin"}, {"require_encrypted", true}});
    ASSERT_TRUE(their_copy) << their_copy.error().display() << bob.log_tail();
    // Compares decoded bytes, so the peer's way of writing base64 has no influence on the result.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString((*their_copy)["data_base64"].get<std::string>())), ours);

    // A file from them: we download, check and decrypt it.
    QByteArray theirs_bytes("a file the js peer encrypted");
    ASSERT_TRUE(bob.call(
        "send_file",
        {{"room_id", room_id}, {"body", "theirs.txt"}, {"data_base64", theirs_bytes.toBase64().toStdString()}}));
    const mx::EventItem* file_item = nullptr;
    ASSERT_TRUE(wait_until([&] { return (file_item = find_body(t, "theirs.txt")) != nullptr; })) << bob.log_tail();
    // The file description is taken from the event's JSON because the download needs the key and
    // hash in it, not just an address.
    auto plain = QCoro::waitFor(mx::download_encrypted_file(*client, file_item->original_json["content"]["file"]));
    ASSERT_TRUE(plain) << plain.error().display();
    // bytes() yields another byte type than QByteArray takes, hence the cast. The explicit size
    // keeps the comparison from depending on a terminating zero.
    EXPECT_EQ(
        QByteArray(reinterpret_cast<const char*>(plain->bytes().data()), static_cast<qsizetype>(plain->bytes().size())),
        theirs_bytes);

    // The timeline is let go first, while sync and the client it was built on still exist; then
    // sync stops, and the client shuts down last.
    t.reset();
    EXPECT_TRUE(QCoro::waitFor(sync->stop()));
    QCoro::waitFor(client->shutdown());
}

// Relations in an encrypted room travel beside the ciphertext: ours reach the server there (servers
// aggregate by it, other clients read it there), and the peer's, which carry their relation only
// there, apply to their targets in our timeline.
TEST(OurClientInterop, EncryptedRepliesEditsAndReactionsKeepTheirRelationInTheClear) {
    fs::path log_dir = fs::path(KIVO_INTEROP_LOG_DIR) / "OurClientInteropRelations";
    std::error_code ec;
    fs::remove_all(log_dir, ec);
    fs::create_directories(log_dir, ec);
    test::TestHomeserver server(QStringList{"--log-requests"});
    ASSERT_TRUE(server.start()) << server.error();
    QTemporaryDir store;

    auto peer_r = Peer::start("bob", PeerPaths{KIVO_INTEROP_NODE, KIVO_INTEROP_PEER_DIR, log_dir});
    ASSERT_TRUE(peer_r) << peer_r.error().display();
    auto& bob = **peer_r;
    auto bob_ids = bob.call("register",
                            {{"base_url", server.base_url_string()}, {"username", "bob"}, {"password", kPassword}});
    ASSERT_TRUE(bob_ids) << bob_ids.error().display() << bob.log_tail();
    const std::string bob_id = (*bob_ids)["user_id"];

    server.register_user("alice", kPassword);
    mx::ClientBuilder builder;
    builder.homeserver_url(server.base_url())
        .sqlite_store(fs::path(store.path().toStdString()) / "a", mx::SecretString("pass"));
    auto built = QCoro::waitFor(builder.build());
    ASSERT_TRUE(built) << built.error().display();
    auto client = *built;
    auto session = QCoro::waitFor(client->login_password("alice", mx::SecretString(kPassword), "Kivo"));
    ASSERT_TRUE(session) << session.error().display();
    auto driver_r = QCoro::waitFor(mx::E2eeDriver::start(client));
    ASSERT_TRUE(driver_r) << driver_r.error().display();
    auto sync = mx::SyncService::build(client,
                                       mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(1000),
                                                              .offline_retry_first = std::chrono::milliseconds(100),
                                                              .offline_retry_max = std::chrono::milliseconds(400)});
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    const std::string alice_id = session->user_id.str();
    // Used to create the room and later to read the history as alice, so the relations are checked
    // on what the server returns and not on our client's own view.
    const std::string token(session->access_token.view());

    json body{
        {"preset", "private_chat"},
        {"invite", {bob_id}},
        {"initial_state",
         {{{"type", "m.room.encryption"}, {"state_key", ""}, {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
    auto created = server.request("POST", "/_matrix/client/v3/createRoom", body, token);
    ASSERT_EQ(created.status, 200);
    const std::string room_id = created.body["room_id"];
    ASSERT_TRUE(bob.call("join", {{"room_id", room_id}}));
    ASSERT_TRUE(bob.call("wait_device", {{"user_id", alice_id}, {"device_id", session->device_id.str()}}));
    std::shared_ptr<mx::Room> room;
    // The same gate as in the timeline test: a relation sent before both users count as key
    // recipients might not be readable for bob.
    ASSERT_TRUE(wait_until([&] {
        room = client->get_room(*mx::RoomId::parse(room_id));
        return room && room->info()->is_encrypted() && (*driver_r)->room_key_recipients(room_id).size() == 2;
    }));
    auto timeline = QCoro::waitFor(mx::TimelineBuilder(room).build());
    ASSERT_TRUE(timeline) << timeline.error().display();
    auto& t = *timeline;

    // We speak first, as in the timeline test above.
    ASSERT_TRUE(QCoro::waitFor(t->send("m.room.message", json{{"msgtype", "m.text"}, {"body", "Привет"}})));
    ASSERT_TRUE(wait_until([&] { return find_body(t, "Привет") != nullptr; }));
    ASSERT_TRUE(bob.call("expect_message", {{"room_id", room_id}, {"body", "Привет"}, {"require_encrypted", true}}));
    auto hello = bob.call("send", {{"room_id", room_id}, {"body", "Hi from js"}});
    ASSERT_TRUE(hello) << hello.error().display() << bob.log_tail();
    // The id of bob's message is the target of our reply, our reaction and his own later edit, so
    // it ties most of the checks below together.
    const std::string js_msg = (*hello)["event_id"];
    ASSERT_TRUE(wait_until([&] { return find_body(t, "Hi from js") != nullptr; })) << bob.log_tail();

    // Ours: a reply, its edit and a reaction, all through the send queue.
    auto reply = QCoro::waitFor(
        t->send_reply(json{{"msgtype", "m.text"}, {"body", "our reply"}}, *mx::EventId::parse(js_msg)));
    ASSERT_TRUE(reply) << reply.error().display();
    std::string our_reply;
    // find_body skips local echoes, so the id copied here comes from the server's copy of the
    // reply. It is kept as a string because after the edit the item no longer has the text "our
    // reply".
    ASSERT_TRUE(wait_until([&] {
        const mx::EventItem* e = find_body(t, "our reply");
        if (e && e->event_id) our_reply = *e->event_id;
        return !our_reply.empty();
    }));
    ASSERT_TRUE(QCoro::waitFor(
        t->edit(*mx::EventId::parse(our_reply), json{{"msgtype", "m.text"}, {"body", "our reply, edited"}})));
    // We have not reacted to this message before, so the toggle adds the reaction. A second call
    // with the same key would take it back.
    ASSERT_TRUE(QCoro::waitFor(t->toggle_reaction(*mx::EventId::parse(js_msg), "👍")));
    // The edit and the reaction are only queued so far. Both this wait and the next must pass
    // before the history is read, or one of the relations could be absent from the page.
    ASSERT_TRUE(wait_until([&] { return !client->send_queue().for_room(room_id)->has_unsent(); }));
    // An empty list passes as well, which covers echoes already dropped after their events came
    // back through sync.
    ASSERT_TRUE(wait_until([&] {
        auto echoes = client->send_queue().for_room(room_id)->local_echoes();
        return std::all_of(echoes.begin(), echoes.end(),
                           [](const mx::LocalEcho& e) { return e.state.kind == mx::EventSendState::Kind::Sent; });
    }));

    // What the server holds of ours: each is ciphertext with its relation beside it.
    auto page = server.request(
        "GET", "/_matrix/client/v3/rooms/" + encode_segment(room_id) + "/messages?dir=b&limit=50", nullptr, token);
    ASSERT_EQ(page.status, 200);
    std::map<std::string, json> relations;  // by what the relation is
    for (const auto& e : page.body["chunk"]) {
        // Sent in the clear, a reaction or reply would not be found here.
        if (e.value("sender", "") != alice_id || e.value("type", "") != "m.room.encrypted") continue;
        EXPECT_TRUE(e["content"].contains("ciphertext")) << e.dump();
        // Our first message has no relation: it gets the empty object, passes the next check and
        // matches none of the three branches.
        const json rel = e["content"].value("m.relates_to", json::object());
        if (!rel.is_object()) continue;
        // A plain reply has no rel_type and is known by its m.in_reply_to field, while edits and
        // reactions are told apart by rel_type.
        if (rel.contains("m.in_reply_to")) relations["reply"] = rel;
        else if (rel.value("rel_type", "") == "m.replace") relations["edit"] = rel;
        else if (rel.value("rel_type", "") == "m.annotation") relations["reaction"] = rel;
    }
    // Checked before the lookups because operator[] on the map would insert a missing kind as
    // null. Three entries mean that each kind was found at least once.
    ASSERT_EQ(relations.size(), 3u) << page.body.dump();
    // The reply and the reaction must point to bob's message, the edit to our own reply; with the
    // targets swapped the count of three would still hold.
    EXPECT_EQ(relations["reply"]["m.in_reply_to"]["event_id"], js_msg);
    EXPECT_EQ(relations["edit"]["event_id"], our_reply);
    EXPECT_EQ(relations["reaction"]["event_id"], js_msg);
    EXPECT_EQ(relations["reaction"]["key"], "👍");

    // Theirs: an encrypted edit of its message and a reaction to our reply.
    ASSERT_TRUE(bob.call("send_event", {{"room_id", room_id},
                                        {"type", "m.room.message"},
                                        {"content",
                                         {{"msgtype", "m.text"},
                                          {"body", "* Hi, edited by js"},
                                          {"m.new_content", {{"msgtype", "m.text"}, {"body", "Hi, edited by js"}}},
                                          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", js_msg}}}}}}));
    ASSERT_TRUE(bob.call(
        "send_event",
        {{"room_id", room_id},
         {"type", "m.reaction"},
         {"content", {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", our_reply}, {"key", "🎉"}}}}}}));
    // Both effects land on items that are already there: the edit changes the body of js_msg, the
    // reaction joins our reply. Seeing them shows that relations beside the ciphertext are applied
    // on our side too.
    ASSERT_TRUE(wait_until([&] {
        auto edited = t->item_by_event_id(js_msg);
        auto mine = t->item_by_event_id(our_reply);
        return edited && mine && edited->event()->message() && edited->event()->message()->body == "Hi, edited by js" &&
               !mine->event()->reactions.empty();
    })) << bob.log_tail();
    // Copied out of the item, so the checks below do not depend on the timeline keeping it. Index
    // 0 exists because the wait required a non-empty list.
    const auto reaction = t->item_by_event_id(our_reply)->event()->reactions[0];
    EXPECT_EQ(reaction.key, "🎉");
    EXPECT_EQ(reaction.senders[0].user_id, bob_id);

    t.reset();
    EXPECT_TRUE(QCoro::waitFor(sync->stop()));
    QCoro::waitFor(client->shutdown());
}

}  // namespace
}  // namespace kivo::interop
