// Two of our clients in an encrypted room through tools/homeserver, using only the timeline and
// the send queue: messages, replies, edits, reactions and a file, across restarts; a key that
// arrives late; hostile ciphertexts; and no plaintext in the stores or the log.
#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/log.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/encrypted_media.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "matrix/core/error.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;

// Both accounts are registered with this password in SetUp and sign in with it in start().
constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// Also serves as the m.new_content of an edit, which has the same shape as a plain message.
json text(const std::string& body) { return json{{"msgtype", "m.text"}, {"body", body}}; }

// One signed-in user with the objects built on its client. start() fills the client, driver and
// sync, open_timeline() adds the timeline, and stop() releases them in turn.
struct Peer {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    std::shared_ptr<mx::Timeline> timeline;
    // Copied out as a plain string for the requests the tests send to the server themselves. It
    // needs a live session, so call it between start() and stop().
    std::string token() const { return std::string(client->session()->access_token.view()); }
};

// Local echoes are skipped, so a hit on the sender's own timeline is not just the copy shown
// before sending. The whole body must match, so after an edit the old text is no longer found. The
// pointer leads into an item owned by the timeline, which is why callers copy the event id out at
// once.
const mx::EventItem* find_body(const std::shared_ptr<mx::Timeline>& t, const std::string& body) {
    for (const auto& item : t->items())
        if (const mx::EventItem* e = item->event(); e && !e->is_local && e->message() && e->message()->body == body)
            return e;
    return nullptr;
}

// Gives the undecryptable state of an item, or null when there is no item or it holds something
// else. The item must be an event, since event() is used without a check.
const mx::UnableToDecrypt* utd_of(const mx::TimelineItemPtr& item) {
    const mx::MsgLike* m = item ? item->event()->msg_like() : nullptr;
    return m ? std::get_if<mx::UnableToDecrypt>(&m->kind) : nullptr;
}

// GoogleTest builds a new fixture for each test, so every test has its own server, stores, log
// folder and accounts. The void helpers use ASSERT, which leaves the helper but not the test that
// called it; those that return a value have to use EXPECT.
class E2eeTimeline : public ::testing::Test {
protected:
    // The log is opened at trace so that expect_no_plaintext() later searches the most detailed
    // output. The accounts must exist before start() signs in.
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        kivo::log::InitOptions options;
        options.kivo_log = "trace";
        kivo::log::init(log_dir_.path().toStdString(), options);
        server_.register_user("alice", kPassword);
        server_.register_user("bob", kPassword);
    }
    // Also runs after a test that has stopped its peers itself, or that failed halfway; stop()
    // copes with both.
    void TearDown() override {
        for (auto* p : {&alice_, &bob_}) stop(*p);
    }

    // The same name gives the same path for as long as the fixture lives, which lets a restarted
    // client find its earlier store.
    std::filesystem::path folder(const std::string& name) {
        return std::filesystem::path(dir_.path().toStdString()) / name;
    }

    // Brings a peer up in a fixed order: client, session, encryption, send queue, sync. With a
    // saved session it continues as the same device; without one it signs in and gets a new
    // session. The timeline is left to open_timeline(), since the room may not exist yet.
    void start(Peer& p, const std::string& store, std::optional<mx::Session> saved) {
        mx::ClientBuilder builder;
        // Folder and passphrase must stay the same between runs, as a restart opens the store that
        // the earlier run sealed.
        builder.homeserver_url(server_.base_url()).sqlite_store(folder(store), mx::SecretString("store passphrase"));
        auto client = QCoro::waitFor(builder.build());
        ASSERT_TRUE(client) << client.error().display();
        p.client = *client;
        if (saved) {
            auto restored = QCoro::waitFor(p.client->restore_session(*saved));
            ASSERT_TRUE(restored) << restored.error().display();
        } else {
            // The store name also picks the account: "a" signs in as alice, any other name as bob.
            // On a restart the saved session decides instead.
            auto session = QCoro::waitFor(
                p.client->login_password(store == "a" ? "alice" : "bob", mx::SecretString(kPassword), "Kivo test"));
            ASSERT_TRUE(session) << session.error().display();
        }
        // Encryption runs before anything is sent or shown.
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(p.client));
        ASSERT_TRUE(driver) << driver.error().display();
        p.driver = *driver;
        // The queue is restored after the driver has started, so whatever it brings back meets
        // running encryption, and before sync begins.
        auto restored_queue = QCoro::waitFor(p.client->send_queue().restore());
        ASSERT_TRUE(restored_queue) << restored_queue.error().display();
        // Short times keep the tests quick: a poll without news ends after one second, and offline
        // retries wait between 100 and 400 ms.
        p.sync = mx::SyncService::build(p.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(1000),
                                                               .offline_retry_first = std::chrono::milliseconds(100),
                                                               .offline_retry_max = std::chrono::milliseconds(400)});
        auto started = QCoro::waitFor(p.sync->start());
        ASSERT_TRUE(started) << started.error().display();
    }

    // Opens the timeline once the client has learned enough from sync to use the room.
    void open_timeline(Peer& p, const std::string& room_id) {
        std::shared_ptr<mx::Room> room;
        // Three things arrive separately: the room, its encryption state, and both members as key
        // recipients. The count is 2 because alice and bob are the room's members. Sending sooner
        // could leave the other side without the key. The lambda stores the room it found for use
        // after the wait.
        ASSERT_TRUE(wait_until([&] {
            room = p.client->get_room(*mx::RoomId::parse(room_id));
            return room && room->info()->is_encrypted() && p.driver->room_key_recipients(room_id).size() == 2;
        }));
        auto t = QCoro::waitFor(mx::TimelineBuilder(room).build());
        ASSERT_TRUE(t) << t.error().display();
        p.timeline = *t;
    }

    // The session is copied first, because stop() drops the client that holds it. The store name
    // must be the one the peer started with, or the saved session would meet another store.
    void restart(Peer& p, const std::string& store, const std::string& room) {
        auto saved = p.client->session();
        stop(p);
        start(p, store, saved);
        open_timeline(p, room);
    }

    // The timeline goes first, then sync is stopped and the client shut down while the driver is
    // still held, and only then are the references dropped, the client last. The null checks allow
    // a second call, a peer that started only in part, and a test that has already dropped its
    // sync.
    void stop(Peer& p) {
        p.timeline.reset();
        if (p.sync) (void)QCoro::waitFor(p.sync->stop());
        if (p.client) QCoro::waitFor(p.client->shutdown());
        p.driver.reset();
        p.sync.reset();
        p.client.reset();
    }

    // Both peers must be signed in, as the requests use their tokens. Encryption is part of the
    // initial state, so the room never has an unencrypted phase. Bob joins by a direct request,
    // and both clients learn of the room through sync.
    std::string create_encrypted_room() {
        // The nested braces matter to the JSON library: a list of pairs that start with a string
        // becomes an object, other lists become arrays. So invite is an array of one id, and the
        // extra pair of braces around the encryption event makes initial_state an array of one
        // object.
        json body{{"preset", "private_chat"},
                  {"invite", {server_.user_id("bob")}},
                  {"initial_state",
                   {{{"type", "m.room.encryption"},
                     {"state_key", ""},
                     {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}};
        auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, alice_.token());
        EXPECT_EQ(created.status, 200);
        std::string room = created.body["room_id"];
        auto joined = server_.request("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(),
                                      bob_.token());
        EXPECT_EQ(joined.status, 200);
        return room;
    }

    // Both signed in afresh, in a new encrypted room, each with its timeline open.
    std::string start_both_in_encrypted_room() {
        // Both sign in before the room is made, since creating and joining it takes both tokens.
        // The timelines come last because open_timeline() waits for both members.
        start(alice_, "a", std::nullopt);
        start(bob_, "b", std::nullopt);
        std::string room = create_encrypted_room();
        open_timeline(alice_, room);
        open_timeline(bob_, room);
        return room;
    }

    // Puts ready-made encrypted content into the room past the client, so a test can send damaged
    // or repeated ciphertext. The counter gives raw1, raw2 and so on; a repeated transaction id
    // would count as the same send and yield no second event. Returns the new event's id.
    std::string put_raw(const Peer& from, const std::string& room, const json& content) {
        auto sent = server_.request(
            "PUT",
            "/_matrix/client/v3/rooms/" + encode_segment(room) + "/send/m.room.encrypted/raw" + std::to_string(++txn_),
            content, from.token());
        EXPECT_EQ(sent.status, 200) << sent.raw.toStdString();
        return sent.body.value("event_id", "");
    }

    // Fetches the event as the server holds it, without going through the client, so nothing on
    // the way decrypts it.
    json server_event(const Peer& who, const std::string& room, const std::string& id) {
        return server_
            .request("GET", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/event/" + encode_segment(id),
                     nullptr, who.token())
            .body;
    }

    // Every file our clients wrote, and the log, searched for the plaintexts.
    void expect_no_plaintext(const std::vector<std::string>& secrets) {
        // Log lines still in memory would escape the search, so they are written out first. For
        // the same reason the callers stop both peers before they come here.
        kivo::log::flush();
        std::vector<QString> roots{dir_.path(), log_dir_.path()};
        int files = 0;
        for (const auto& root : roots) {
            // Hidden files and subfolders are included, so files the database keeps beside its
            // main one are searched as well.
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                QFile f(it.next());
                ASSERT_TRUE(f.open(QIODevice::ReadOnly));
                QByteArray bytes = f.readAll();
                ++files;
                // This compares raw bytes, so a text is found where it stands unbroken in UTF-8. A
                // short fragment such as "old mill" also covers the longer sentence around it.
                for (const auto& s : secrets)
                    EXPECT_FALSE(bytes.contains(QByteArray::fromStdString(s)))
                        << f.fileName().toStdString() << " holds " << s;
            }
        }
        // An empty or misplaced folder would pass the search without proving anything. At least
        // three files must have been read.
        EXPECT_GT(files, 2);
    }

    // Members are destroyed in reverse order, so the peers go before the folders and the server
    // they use.
    TestHomeserver server_;
    QTemporaryDir dir_, log_dir_;
    Peer alice_, bob_;
    // Counts the events sent by put_raw(), so their transaction ids stay distinct within a test.
    int txn_ = 0;
};

// The room list's latest event is restored as stored, encrypted: the start of encryption shows
// it decrypted before any sync or timeline could.
TEST_F(E2eeTimeline, ARestartShowsTheLatestMessageDecryptedOnceEncryptionStarts) {
    std::string room = start_both_in_encrypted_room();
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send("m.room.message", text("the latest word"))));
    ASSERT_TRUE(wait_until([&] { return find_body(bob_.timeline, "the latest word") != nullptr; }));
    // Taken before stop() drops the client; the second client below signs in with it.
    auto saved = bob_.client->session();
    ASSERT_TRUE(saved);
    stop(bob_);

    // Built by hand instead of with start(), because the test has to look at the room between
    // restoring the session and starting encryption. No sync is started either, so the text can
    // come only from the store.
    mx::ClientBuilder builder;
    builder.homeserver_url(server_.base_url()).sqlite_store(folder("b"), mx::SecretString("store passphrase"));
    auto client = QCoro::waitFor(builder.build());
    ASSERT_TRUE(client) << client.error().display();
    ASSERT_TRUE(QCoro::waitFor((*client)->restore_session(*saved)));
    auto restored = (*client)->get_room(*mx::RoomId::parse(room));
    ASSERT_TRUE(restored);
    // Looks the event up anew at each call, as starting the driver replaces what the room info
    // holds.
    const auto latest = [&] { return std::get_if<mx::latest::Remote>(&restored->info()->latest_event); };
    ASSERT_TRUE(latest());
    // Still the stored ciphertext at this point. Without this check the test would also pass if
    // the store had kept the decrypted event.
    EXPECT_EQ(latest()->event.value("type", ""), "m.room.encrypted");
    auto driver = QCoro::waitFor(mx::E2eeDriver::start(*client, mx::E2eeDriver::FirstUpload::Beside));
    ASSERT_TRUE(driver) << driver.error().display();
    ASSERT_TRUE(latest());
    // There is no wait here: the text has to be in place by the time start() has finished.
    EXPECT_EQ(latest()->event["content"].value("body", ""), "the latest word");
    // This client is not held in bob_, so TearDown would not shut it down.
    QCoro::waitFor((*client)->shutdown());
}

// What the room list shows of an encrypted room: an edit of the latest message shows its new text
// once decrypted, and votes (ours or another's) never become the latest event.
TEST_F(E2eeTimeline, TheLatestEventFollowsEditsAndSkipsVotes) {
    std::string room = start_both_in_encrypted_room();
    // Null when the room is unknown or its latest event did not come from the server. The pointer
    // leads into the room info, so it is fetched again for each check and not kept.
    auto latest = [&](const Peer& p) -> const mx::latest::Remote* {
        auto r = p.client->get_room(*mx::RoomId::parse(room));
        return r ? std::get_if<mx::latest::Remote>(&r->info()->latest_event) : nullptr;
    };
    // Gives an empty string when there is no latest event, or when it has no readable body, as
    // with ciphertext. That lets the waits below simply try again.
    auto latest_body = [&](const Peer& p) {
        const auto* l = latest(p);
        return l && l->event.contains("content") ? l->event["content"].value("body", "") : std::string();
    };
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send("m.room.message", text("dm message one"))));
    const mx::EventItem* got = nullptr;
    ASSERT_TRUE(wait_until([&] { return (got = find_body(bob_.timeline, "dm message one")) != nullptr; }));
    // Copied now, because the edit will change the item that got points into.
    const std::string first = *got->event_id;
    ASSERT_TRUE(wait_until([&] { return latest_body(bob_) == "dm message one"; }));
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->edit(*mx::EventId::parse(first), text("dm message one, edited"))));
    ASSERT_TRUE(wait_until([&] { return find_body(bob_.timeline, "dm message one, edited") != nullptr; }));
    // Alice is checked as well: the edit is her own, and her room list must follow it just as
    // Bob's does.
    for (const Peer* p : {&bob_, &alice_})
        EXPECT_TRUE(wait_until([&] { return latest_body(*p) == "dm message one, edited"; }))
            << (p == &bob_ ? "bob" : "alice") << " shows «" << latest_body(*p) << "»";

    // Sends without the queue and returns the event id, or an empty string after a recorded
    // failure.
    auto send = [&](Peer& p, const std::string& type, json content) {
        auto sent = QCoro::waitFor(p.timeline->room()->send_raw(type, std::move(content)));
        EXPECT_TRUE(sent) << sent.error().display();
        return sent ? sent->str() : std::string();
    };
    // One choice per voter between a1 and a2. The text beside the poll is the fallback for clients
    // that don't show polls.
    std::string poll = send(alice_, "org.matrix.msc3381.poll.start",
                            json{{"org.matrix.msc3381.poll.start",
                                  {{"question", {{"org.matrix.msc1767.text", "where"}}},
                                   {"kind", "org.matrix.msc3381.poll.disclosed"},
                                   {"max_selections", 1},
                                   {"answers",
                                    {{{"id", "a1"}, {"org.matrix.msc1767.text", "north"}},
                                     {{"id", "a2"}, {"org.matrix.msc1767.text", "south"}}}}}},
                                 {"org.matrix.msc1767.text", "where"}});
    const json reference{{"rel_type", "m.reference"}, {"event_id", poll}};
    // Both choose a2, so each side sees one vote of its own and one from the other.
    for (Peer* p : {&bob_, &alice_})
        send(*p, "org.matrix.msc3381.poll.response",
             json{{"org.matrix.msc3381.poll.response", {{"answers", {"a2"}}}}, {"m.relates_to", reference}});
    // Two votes under a2 prove that both have arrived and been decrypted. Without this wait the
    // check below could pass simply because the votes were still on their way.
    for (Peer* p : {&bob_, &alice_}) {
        ASSERT_TRUE(wait_until([&] {
            auto item = p->timeline->item_by_event_id(poll);
            const auto* state = item && item->event()->msg_like()
                                    ? std::get_if<mx::PollState>(&item->event()->msg_like()->kind)
                                    : nullptr;
            return state && state->votes.contains("a2") && state->votes.at("a2").size() == 2;
        }));
        ASSERT_TRUE(latest(*p));
        EXPECT_EQ(latest(*p)->event.value("event_id", ""), poll) << "the poll, not a vote";
    }
}

TEST_F(E2eeTimeline, MessagesRepliesEditsReactionsAndFilesAcrossRestarts) {
    std::string room = start_both_in_encrypted_room();

    // Alice writes through the send queue; only ciphertext reaches the server.
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send("m.room.message", text("meet at the old mill"))));
    // Reused by the wait below; the id is copied out of it straight away, since the pointer need
    // not outlive later changes.
    const mx::EventItem* got = nullptr;
    ASSERT_TRUE(wait_until([&] { return (got = find_body(bob_.timeline, "meet at the old mill")) != nullptr; }));
    std::string first = *got->event_id;
    ASSERT_TRUE(got->encryption);
    // The decrypted event must name the device that encrypted it, here the one Alice signed in
    // with.
    EXPECT_EQ(got->encryption->sender_device, alice_.client->device_id()->str());
    // Read back from the server with Bob's token: the type must be the encrypted one, and the
    // words must not appear anywhere in the event.
    json stored = server_event(bob_, room, first);
    EXPECT_EQ(stored["type"], "m.room.encrypted");
    EXPECT_EQ(stored.dump().find("old mill"), std::string::npos);
    // Her own message comes back decrypted for her too.
    ASSERT_TRUE(wait_until([&] { return find_body(alice_.timeline, "meet at the old mill") != nullptr; }));

    // Bob replies; Alice sees the reply with its details.
    ASSERT_TRUE(QCoro::waitFor(bob_.timeline->send_reply(text("bring the lantern"), *mx::EventId::parse(first))));
    // The reply can show up before the message it answers has been attached, so the wait is for
    // the Ready state and not just for the text.
    ASSERT_TRUE(wait_until([&] {
        const mx::EventItem* r = find_body(alice_.timeline, "bring the lantern");
        return r && r->msg_like()->in_reply_to && r->msg_like()->in_reply_to->kind == mx::InReplyTo::Kind::Ready;
    }));
    // The quoted text is the original one, as the edit comes only after this.
    EXPECT_EQ(
        find_body(alice_.timeline, "bring the lantern")->msg_like()->in_reply_to->event->content.value("body", ""),
        "meet at the old mill");

    // Alice edits, Bob reacts: both encrypted, both aggregated on the other side.
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->edit(*mx::EventId::parse(first), text("meet at the new mill"))));
    ASSERT_TRUE(QCoro::waitFor(bob_.timeline->toggle_reaction(*mx::EventId::parse(first), "🕯")));
    // Each side is checked for what the other one sent: Bob for Alice's edit, Alice for Bob's
    // reaction. Both are looked up by the first event's id, because an edit or a reaction changes
    // its target and keeps that id.
    ASSERT_TRUE(wait_until([&] {
        auto b = bob_.timeline->item_by_event_id(first);
        auto a = alice_.timeline->item_by_event_id(first);
        return b && b->event()->message() && b->event()->message()->body == "meet at the new mill" && a &&
               a->event()->reactions.size() == 1;
    }));
    EXPECT_TRUE(bob_.timeline->item_by_event_id(first)->event()->msg_like()->is_edited);

    // An encrypted file: ciphertext uploaded, the key in the event, the download checked by hash.
    QByteArray bytes(6000, '\0');
    // Gives a pattern that uses all 256 byte values, including zero and those above 127: 0, 13, 26
    // and so on, with index 20 giving 260, which is stored as 4.
    for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
    auto file = QCoro::waitFor(mx::upload_encrypted_file(*alice_.client, bytes, std::string("map.bin")));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_TRUE(file->contains("url"));
    // The file object holds the key, and it goes inside the message content, which is itself
    // encrypted. The server therefore gets the file's ciphertext but not its key.
    ASSERT_TRUE(QCoro::waitFor(
        alice_.timeline->send("m.room.message", json{{"msgtype", "m.file"}, {"body", "map.bin"}, {"file", *file}})));
    const mx::EventItem* file_item = nullptr;
    ASSERT_TRUE(wait_until([&] { return (file_item = find_body(bob_.timeline, "map.bin")) != nullptr; }));
    // Taken from the event as Bob decrypted it, so the download depends on what really travelled
    // and not on Alice's copy.
    json received_file = file_item->original_json["content"]["file"];
    auto downloaded = QCoro::waitFor(mx::download_encrypted_file(*bob_.client, received_file));
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    // The cast matters where char is signed: index 16 holds 208, which would read as -48 and never
    // equal the downloaded byte. With both ends given, std::equal also fails on a difference in
    // length.
    EXPECT_TRUE(std::equal(downloaded->bytes().begin(), downloaded->bytes().end(), bytes.begin(), bytes.end(),
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
    // A file object whose hash does not match what the server holds is refused.
    json wrong = received_file;
    // Changing the first character to another letter of the base64 alphabet keeps the hash well
    // formed but alters its first byte. The refusal then has to come from comparing hashes, not
    // from decoding.
    std::string hash = wrong["hashes"]["sha256"];
    hash[0] = hash[0] == 'A' ? 'B' : 'A';
    wrong["hashes"]["sha256"] = hash;
    auto refused = QCoro::waitFor(mx::download_encrypted_file(*bob_.client, wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(mx::crypto_error_of(refused.error()), mx::CryptoError::HashMismatch);

    // Bob restarts: the cached history is shown decrypted from the sealed stores, and the chat goes on.
    restart(bob_, "b", room);
    // Bob's timeline object is new here, so both texts must come back: the message with its edit
    // applied, and the file.
    ASSERT_TRUE(wait_until(
        [&] { return find_body(bob_.timeline, "meet at the new mill") && find_body(bob_.timeline, "map.bin"); }));
    // The room list's latest event too (Bob's reaction and Alice's edit are not latest events).
    const auto* latest = std::get_if<mx::latest::Remote>(
        &bob_.client->get_room(*mx::RoomId::parse(room))->info()->latest_event);
    ASSERT_TRUE(latest);
    // The pointer is used before the next send, which will change the latest event.
    EXPECT_EQ(latest->event["content"].value("body", ""), "map.bin");
    ASSERT_TRUE(QCoro::waitFor(bob_.timeline->send("m.room.message", text("after my restart"))));
    ASSERT_TRUE(wait_until([&] { return find_body(alice_.timeline, "after my restart") != nullptr; }));

    // Alice restarts too: her own sent messages still read, and Bob gets her next one.
    restart(alice_, "a", room);
    ASSERT_TRUE(wait_until([&] { return find_body(alice_.timeline, "bring the lantern") != nullptr; }));
    // Her next message is refused once: the queue encrypts it again for the retry, under the same
    // transaction id, and it arrives once.
    auto room_events = [&] {
        // Counts the room's events on the server itself, where a message stored twice would show.
        return server_.request("GET", "/_test/dump", nullptr).body["rooms"][room]["events"].size();
    };
    const std::size_t before = room_events();
    // Makes the server refuse one PUT below the rooms path with 503. Key messages go out under
    // sendToDevice, so they don't use up the refusal meant for the message.
    ASSERT_EQ(
        server_
            .request(
                "POST", "/_test/fail",
                json{{"method", "PUT"}, {"path_prefix", "/_matrix/client/v3/rooms/"}, {"status", 503}, {"count", 1}})
            .status,
        200);
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send("m.room.message", text("see you there"))));
    ASSERT_TRUE(wait_until([&] { return find_body(bob_.timeline, "see you there") != nullptr; }));
    // Two attempts but one new event: the refused one left nothing behind, and the retry was not
    // stored twice.
    EXPECT_EQ(room_events(), before + 1);
    // Counted by hand, because find_body() stops at the first match and would not notice a
    // duplicate.
    int copies = 0;
    for (const auto& item : bob_.timeline->items())
        if (const mx::EventItem* e = item->event(); e && e->message() && e->message()->body == "see you there")
            ++copies;
    EXPECT_EQ(copies, 1);

    // Both clients are closed first, so the search reads their stores in the final state.
    stop(alice_);
    stop(bob_);
    // The last entry is the file's key: it must not lie readable on disk any more than the texts
    // may.
    expect_no_plaintext({"old mill", "new mill", "bring the lantern", "after my restart", "see you there",
                         received_file["key"]["k"].get<std::string>()});
}

// Polls go out with send_raw, past the send queue: start, vote and end must be encrypted there too,
// and still aggregate on the other side.
TEST_F(E2eeTimeline, PollsSentDirectlyTravelEncryptedAndAggregate) {
    std::string room = start_both_in_encrypted_room();
    auto send = [](Peer& p, const std::string& type, json content) {
        auto sent = QCoro::waitFor(p.timeline->room()->send_raw(type, std::move(content)));
        EXPECT_TRUE(sent) << sent.error().display();
        return sent ? sent->str() : std::string();
    };
    // Votes and the end of a poll point to it with the same kind of relation.
    auto reference = [](const std::string& id) { return json{{"rel_type", "m.reference"}, {"event_id", id}}; };

    std::string poll = send(alice_, "org.matrix.msc3381.poll.start",
                            json{{"org.matrix.msc3381.poll.start",
                                  {{"question", {{"org.matrix.msc1767.text", "secret ballot"}}},
                                   {"kind", "org.matrix.msc3381.poll.disclosed"},
                                   {"max_selections", 1},
                                   {"answers",
                                    {{{"id", "a1"}, {"org.matrix.msc1767.text", "north"}},
                                     {{"id", "a2"}, {"org.matrix.msc1767.text", "south"}}}}}},
                                 {"org.matrix.msc1767.text", "secret ballot"}});
    ASSERT_FALSE(poll.empty());
    // Bob votes only after his client has decrypted the poll and recognised it as one.
    ASSERT_TRUE(wait_until([&] {
        auto item = bob_.timeline->item_by_event_id(poll);
        return item && item->event()->msg_like() &&
               std::holds_alternative<mx::PollState>(item->event()->msg_like()->kind);
    }));
    std::string vote = send(
        bob_, "org.matrix.msc3381.poll.response",
        json{{"org.matrix.msc3381.poll.response", {{"answers", {"a2"}}}}, {"m.relates_to", reference(poll)}});
    ASSERT_FALSE(vote.empty());
    ASSERT_TRUE(wait_until([&] {
        auto item = alice_.timeline->item_by_event_id(poll);
        if (!item || !item->event()->msg_like()) return false;
        const auto* state = std::get_if<mx::PollState>(&item->event()->msg_like()->kind);
        // The list must hold Bob and nobody else, so a vote counted twice would fail too.
        return state && state->votes.contains("a2") &&
               state->votes.at("a2") == std::vector<std::string>{server_.user_id("bob")};
    }));
    std::string end = send(alice_, "org.matrix.msc3381.poll.end",
                           json{{"org.matrix.msc3381.poll.end", json::object()},
                                {"org.matrix.msc1767.text", "ballot closed"},
                                {"m.relates_to", reference(poll)}});
    ASSERT_FALSE(end.empty());
    // The item is used without a null check, because the wait before the vote has already found it
    // in this timeline.
    ASSERT_TRUE(wait_until([&] {
        auto item = bob_.timeline->item_by_event_id(poll);
        const auto* state = std::get_if<mx::PollState>(&item->event()->msg_like()->kind);
        return state && state->end_time.has_value();
    }));

    // The server holds only ciphertext for all three.
    for (const auto& id : {poll, vote, end}) {
        json stored = server_event(bob_, room, id);
        EXPECT_EQ(stored["type"], "m.room.encrypted") << id;
        EXPECT_EQ(stored.dump().find("ballot"), std::string::npos) << id;
        EXPECT_EQ(stored.dump().find("poll"), std::string::npos) << id;
    }
}

TEST_F(E2eeTimeline, LateKeyAndHostileCiphertexts) {
    std::string room = start_both_in_encrypted_room();
    std::vector<std::string> members{server_.user_id("alice"), server_.user_id("bob")};
    // Passed along with the members to the driver's encryption call below.
    auto settings = alice_.driver->room_settings(room);

    // The key's to-device message is refused once, so the event reaches Bob before its key. Alice's
    // sync stays off meanwhile: it would send the stored key message after its next response.
    EXPECT_TRUE(QCoro::waitFor(alice_.sync->stop()));
    // Dropped so that stop() at the end of the test does not stop it a second time.
    alice_.sync.reset();
    // The failure is set for a single sendToDevice request, so the later process_outgoing() gets
    // through.
    auto refuse = server_.request(
        "POST", "/_test/fail",
        json{{"method", "PUT"}, {"path_prefix", "/_matrix/client/v3/sendToDevice"}, {"status", 400}, {"count", 1}});
    ASSERT_EQ(refuse.status, 200);
    // This call is there for its side effect: it creates the room's session and tries to send the
    // key. The text "x" never reaches the room.
    auto shared = QCoro::waitFor(
        alice_.driver->encrypt_room_event(room, members, settings, "m.room.message", text("x")));
    // The refusal has to surface as an error here. If the call succeeded, Bob would have the key
    // and the rest would test nothing.
    ASSERT_FALSE(shared);
    // Asking the machine directly encrypts with the session that now exists and skips the key
    // sharing that the driver does first.
    auto early = alice_.driver->machine().encrypt_room_event(room, "m.room.message", text("the key comes later"));
    ASSERT_TRUE(early) << early.error().display();
    std::string late_id = put_raw(alice_, room, *early);
    mx::TimelineItemPtr waiting;
    // Keeps the item as it was while undecryptable, so its id can be compared after the key
    // arrives.
    ASSERT_TRUE(wait_until([&] { return (waiting = bob_.timeline->item_by_event_id(late_id)) != nullptr; }));
    ASSERT_TRUE(utd_of(waiting));
    EXPECT_EQ(utd_of(waiting)->cause, mx::UtdCause::MissingRoomKey);
    auto bob_room = bob_.client->get_room(*mx::RoomId::parse(room));
    // Returns the body only when the late event really is the latest one. An empty string can
    // therefore mean another event or one that is still encrypted.
    auto latest_body = [&]() -> std::string {
        const auto* r = std::get_if<mx::latest::Remote>(&bob_room->info()->latest_event);
        if (!r || r->event.value("event_id", "") != late_id) return "";
        return r->event["content"].value("body", "");
    };
    EXPECT_EQ(latest_body(), "");
    // The stored key message goes out; the same item turns into the message, and the room list's
    // latest event too.
    ASSERT_TRUE(QCoro::waitFor(alice_.driver->process_outgoing()));
    ASSERT_TRUE(wait_until([&] { return find_body(bob_.timeline, "the key comes later") != nullptr; }));
    // The same id means the item was updated where it stood. Removing it and adding a new one
    // would give the right text but a different id.
    EXPECT_EQ(bob_.timeline->item_by_event_id(late_id)->unique_id, waiting->unique_id);
    EXPECT_EQ(latest_body(), "the key comes later");

    // Hostile input: a flipped byte, and a replayed message index under a new event id.
    auto good = alice_.driver->machine().encrypt_room_event(room, "m.room.message", text("flip target"));
    ASSERT_TRUE(good);
    json flipped = *good;
    std::string ct = flipped["ciphertext"];
    // One character in the middle is swapped for another letter of the same alphabet: A becomes B,
    // anything else becomes A. Length and encoding stay valid, so the damage lies in the encrypted
    // bytes.
    ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A';
    flipped["ciphertext"] = ct;
    std::string flipped_id = put_raw(alice_, room, flipped);
    // The same ciphertext once more, and so the same message index, but under a new transaction id
    // and hence a new event id. It has to come after Bob has decrypted the first copy, or there
    // would be nothing to replay.
    std::string replay_id = put_raw(alice_, room, *early);

    struct Case {
        std::string event_id;
        mx::UtdCause cause;
    };
    // The two causes must stay distinct: damaged data is Malformed, while sound data seen under
    // another event is Replay.
    for (const Case& c : {Case{flipped_id, mx::UtdCause::Malformed}, Case{replay_id, mx::UtdCause::Replay}}) {
        mx::TimelineItemPtr item;
        ASSERT_TRUE(wait_until([&] { return (item = bob_.timeline->item_by_event_id(c.event_id)) != nullptr; }))
            << c.event_id;
        ASSERT_TRUE(utd_of(item)) << c.event_id;
        EXPECT_EQ(utd_of(item)->cause, c.cause) << c.event_id;
    }
    // The original still reads; the replay did not take its place.
    EXPECT_TRUE(find_body(bob_.timeline, "the key comes later"));
    EXPECT_FALSE(find_body(bob_.timeline, "flip target"));

    stop(alice_);
    stop(bob_);
    // The "x" used to force the key exchange is left out, since a single letter would turn up in
    // the files by chance.
    expect_no_plaintext({"the key comes later", "flip target"});
}

}  // namespace

namespace {

// Other clients may carry a relation only beside the ciphertext, where the server reads it; the
// decrypted event keeps it from there, so such an edit and reaction apply to their target.
TEST_F(E2eeTimeline, ARelationOnlyBesideTheCiphertextCounts) {
    std::string room = start_both_in_encrypted_room();
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send("m.room.message", text("first draft"))));
    // Filled in by the wait below as soon as Bob has the message.
    std::string target;
    ASSERT_TRUE(wait_until([&] {
        const mx::EventItem* e = find_body(bob_.timeline, "first draft");
        if (e && e->event_id) target = *e->event_id;
        return !target.empty();
    }));
    // Encrypts the inner content without a relation and adds the relation to the result
    // afterwards, so it exists only outside the ciphertext. After a failed encryption it carries
    // on with an empty object, and the test is already marked as failed.
    auto encrypt_outside = [&](const std::string& type, const json& inner, const json& relation) {
        auto task = alice_.driver->encrypt_room_event(room, alice_.driver->room_key_recipients(room),
                                                      alice_.driver->room_settings(room), type, inner);
        auto encrypted = QCoro::waitFor(std::move(task));
        EXPECT_TRUE(encrypted) << encrypted.error().display();
        json content = encrypted ? *encrypted : json::object();
        content["m.relates_to"] = relation;
        return put_raw(alice_, room, content);
    };
    // "* final" is the fallback for clients that don't know edits; the text that should replace
    // the draft is in m.new_content.
    encrypt_outside("m.room.message",
                    json{{"msgtype", "m.text"}, {"body", "* final"}, {"m.new_content", text("final")}},
                    json{{"rel_type", "m.replace"}, {"event_id", target}});
    // The encrypted part is an empty object, so target and emoji can come only from the outer
    // relation.
    encrypt_outside("m.reaction", json::object(),
                    json{{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "🔥"}});
    ASSERT_TRUE(wait_until([&] {
        auto item = bob_.timeline->item_by_event_id(target);
        return item && item->event()->message() && item->event()->message()->body == "final" &&
               !item->event()->reactions.empty();
    }));
    EXPECT_EQ(bob_.timeline->item_by_event_id(target)->event()->reactions[0].key, "🔥");
    // The edit must not appear as a message of its own with its fallback text.
    EXPECT_FALSE(find_body(bob_.timeline, "* final"));
}

// An encrypted edit of the room's latest message that cannot count leaves the room list's text as it
// was: one that does not decrypt, one of another type, one without new content or with new content
// that is no object. The edit is held (so it was seen), and a sound edit after them still applies.
TEST_F(E2eeTimeline, TheLatestEventKeepsItsTextThroughEditsThatDoNotCount) {
    std::string room = start_both_in_encrypted_room();
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send("m.room.message", text("steady text"))));
    // Looks only at Bob's room list, since the edits below are put on the server past Alice's
    // timeline.
    auto latest = [&]() -> const mx::latest::Remote* {
        auto r = bob_.client->get_room(*mx::RoomId::parse(room));
        return r ? std::get_if<mx::latest::Remote>(&r->info()->latest_event) : nullptr;
    };
    auto latest_body = [&] {
        const auto* l = latest();
        return l && l->event.contains("content") ? l->event["content"].value("body", "") : std::string();
    };
    ASSERT_TRUE(wait_until([&] { return latest_body() == "steady text"; }));
    // The edits point to this id, and it must still be the latest event after each of them.
    const std::string target = latest()->event.value("event_id", "");
    const json replace{{"rel_type", "m.replace"}, {"event_id", target}};
    // Adds the relation beside the ciphertext, so an edit that can't be decrypted can still be
    // matched to its target.
    auto encrypt_edit = [&](const std::string& type, const json& inner) {
        auto encrypted = QCoro::waitFor(alice_.driver->encrypt_room_event(
            room, alice_.driver->room_key_recipients(room), alice_.driver->room_settings(room), type, inner));
        EXPECT_TRUE(encrypted) << encrypted.error().display();
        json content = encrypted ? *encrypted : json::object();
        content["m.relates_to"] = replace;
        return content;
    };
    // Encrypted properly first and damaged afterwards, so that the ciphertext is its one defect.
    json undecryptable = encrypt_edit("m.room.message",
                                      {{"msgtype", "m.text"}, {"body", "* lost"}, {"m.new_content", text("lost")}});
    std::string ct = undecryptable["ciphertext"];
    ct[ct.size() / 2] = ct[ct.size() / 2] == 'A' ? 'B' : 'A';
    undecryptable["ciphertext"] = ct;

    struct Case {
        const char* what;
        json content;
    };
    // The entries are encrypted from top to bottom and sent in the same order by the loop below.
    const Case cases[] = {
        {"does not decrypt", undecryptable},
        {"another type",
         encrypt_edit("m.sticker",
                      {{"body", "* sticker"}, {"url", "mxc://hs/s"}, {"m.new_content", text("sticker text")}})},
        {"no new content", encrypt_edit("m.room.message", {{"msgtype", "m.text"}, {"body", "* bare"}})},
        {"new content no object",
         encrypt_edit("m.room.message", {{"msgtype", "m.text"}, {"body", "* odd"}, {"m.new_content", "odd"}})},
    };
    for (const Case& c : cases) {
        const std::string id = put_raw(alice_, room, c.content);
        // The room info holds the newest edit it could not apply, so finding this id there proves
        // that Bob has processed it. Without the wait, the unchanged text would prove nothing.
        ASSERT_TRUE(wait_until([&] {
            const auto* l = latest();
            return l && l->edit && l->edit->value("event_id", "") == id;
        })) << c.what;
        EXPECT_EQ(latest_body(), "steady text") << c.what;
        // The edit must not become the latest event itself, even though it is newer than its
        // target.
        EXPECT_EQ(latest()->event.value("event_id", ""), target) << c.what;
    }
    put_raw(
        alice_, room,
        encrypt_edit("m.room.message",
                     {{"msgtype", "m.text"}, {"body", "* steady, edited"}, {"m.new_content", text("steady, edited")}}));
    EXPECT_TRUE(wait_until([&] { return latest_body() == "steady, edited"; })) << latest_body();
    // Once an edit has been applied, none is held any more, and the failed ones before it are gone
    // as well.
    EXPECT_FALSE(latest()->edit);
}

// Our own replies, edits and reactions keep their relation beside the ciphertext, where the server
// aggregates by it and clients without the key still thread them; only the rest is encrypted.
// Read from the server's record of what the client sent.
TEST_F(E2eeTimeline, RelationsWeSendStayInTheClearBesideTheCiphertext) {
    std::string room = start_both_in_encrypted_room();
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send("m.room.message", text("the first word"))));
    std::string target;
    ASSERT_TRUE(wait_until([&] {
        const mx::EventItem* e = find_body(alice_.timeline, "the first word");
        if (e && e->event_id) target = *e->event_id;
        return !target.empty();
    }));
    const auto id = *mx::EventId::parse(target);
    const std::string sends = "/_matrix/client/v3/rooms/" + room + "/send/";
    // Recording is limited to sends in this room, so key exchange and sync don't count as
    // requests. It begins after the first message has come back, and the record is then emptied.
    ASSERT_EQ(server_.request("POST", "/_test/record", json{{"path_prefix", sends}}).status, 200);
    (void)server_.take_recorded();

    struct Case {
        const char* what;
        // Stored as a function and called in the loop, so each request goes out while its own case
        // is being checked.
        std::function<kivo::Result<void>()> send;
        json relation;
        const char* secret;  // a plaintext that must not travel in the clear
    };
    // The reaction's emoji belongs to the relation and so travels in the clear. What must stay
    // hidden in that case is the inner event type, m.reaction.
    const Case cases[] = {
        {"a reply",
         [&]() -> kivo::Result<void> {
             // The reply's own result value is dropped and just the error passed on, to fit the
             // common return type.
             auto sent = QCoro::waitFor(alice_.timeline->send_reply(text("a quiet reply"), id));
             if (!sent) return std::unexpected(sent.error());
             return {};
         },
         json{{"m.in_reply_to", {{"event_id", target}}}}, "a quiet reply"},
        {"an edit", [&] { return QCoro::waitFor(alice_.timeline->edit(id, text("the second word"))); },
         json{{"rel_type", "m.replace"}, {"event_id", target}}, "the second word"},
        {"a reaction", [&] { return QCoro::waitFor(alice_.timeline->toggle_reaction(id, "🕯")); },
         json{{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "🕯"}}, "m.reaction"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sent = c.send();
        ASSERT_TRUE(sent) << sent.error().display();
        // Taking the record empties it, so the requests are gathered here across the repeated
        // tries of the wait.
        json requests = json::array();
        ASSERT_TRUE(wait_until([&] {
            for (const auto& r : server_.take_recorded()) requests.push_back(r);
            return !requests.empty();
        }));
        // One request per action: a relation sent separately, or a second send, would show up
        // here.
        ASSERT_EQ(requests.size(), 1u) << requests.dump();
        const json& request = requests[0];
        EXPECT_EQ(request["method"], "PUT");
        // The path names the event type, so the real type must not show there either.
        EXPECT_NE(request["path"].get<std::string>().find("/send/m.room.encrypted/"), std::string::npos)
            << request["path"];
        const std::string raw = request["body"];
        // With exceptions turned off, invalid JSON gives a value that is not an object. The next
        // check then fails with the raw text instead of the test being cut short by a throw.
        const json body = json::parse(raw, nullptr, false);
        ASSERT_TRUE(body.is_object()) << raw;
        EXPECT_EQ(body.value("algorithm", ""), "m.megolm.v1.aes-sha2");
        EXPECT_TRUE(body.contains("ciphertext"));
        // Compared without regard to member order.
        EXPECT_EQ(nlohmann::json::parse(body.value("m.relates_to", json()).dump()),
                  nlohmann::json::parse(c.relation.dump()));
        // Searches the raw request text, so the secret would be found outside the ciphertext field
        // too.
        EXPECT_EQ(raw.find(c.secret), std::string::npos);
    }
}

}  // namespace
