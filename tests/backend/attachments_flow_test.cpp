// Attachments and stickers against tools/homeserver: what the events carry in a plain room, and in
// an encrypted one between two of our clients (the file encrypted before upload, the event
// encrypted, retries encrypted anew, no ciphertext kept on disk).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageWriter>

#include <chrono>
#include <fstream>

#include <qcoro/qcorotask.h>

#include "backend/attachments.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/encrypted_media.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/timeline.h"
#include "matrix/store/send_queue_store.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::backend;
using kivo::test::encode_segment;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// Encodes a single-colour picture in memory. Different sizes and colours give different bytes, so
// a test can tell the main file from its thumbnail.
std::string png(int w, int h, QColor colour = QColor(200, 80, 40)) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes.toStdString();
}

// The four-iterator form of std::equal also compares lengths, so a truncated download fails. The
// cast is needed where char is signed: byte 0xff would otherwise be -1 and never equal 255.
bool same_bytes(const mx::SecretBytes& got, const std::string& want) {
    return std::equal(got.bytes().begin(), got.bytes().end(), want.begin(), want.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// One logged-in user with the parts that hang on its client. token() reads the session on each
// call, so it needs a client that has logged in or been restored.
struct Peer {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    std::shared_ptr<mx::E2eeDriver> driver;
    std::shared_ptr<mx::Timeline> timeline;
    std::string token() const { return std::string(client->session()->access_token.view()); }
};

// The decrypted (or plain) remote event whose body is `body`, as `p` sees it.
std::optional<json> event_with_body(const Peer& p, const std::string& body) {
    // Local echoes are skipped, so a match means the event came back from the server. An event
    // that is still encrypted has no such body, which is why polling this also waits for
    // decryption. The contains() check must come before the const operator[], which may not be
    // used with a missing key.
    for (const auto& item : p.timeline->items())
        if (const mx::EventItem* e = item->event(); e && !e->is_local && e->original_json.contains("content") &&
                                                    e->original_json["content"].value("body", "") == body)
            return e->original_json;
    return std::nullopt;
}
std::optional<json> content_with_body(const Peer& p, const std::string& body) {
    auto event = event_with_body(p, body);
    if (!event) return std::nullopt;
    return (*event)["content"];
}

// Gives each test its own homeserver, temporary directory and two logged-in users. Alice sends;
// bob mostly serves as the receiving side and as the reader of the server's copy.
class Attachments : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        server_.register_user("alice", kPassword);
        server_.register_user("bob", kPassword);
        start(alice_, "alice");
        start(bob_, "bob");
    }
    void TearDown() override {
        for (auto* p : {&alice_, &bob_}) stop(*p);
    }

    // Takes a peer apart from the outside in: timeline, then sync, then client, and only then
    // drops the remaining references. The null checks and the reset to an empty Peer let it run on
    // a half-started peer, and again from TearDown after a test has stopped alice itself.
    void stop(Peer& p) {
        p.timeline.reset();
        if (p.sync) (void)QCoro::waitFor(p.sync->stop());
        if (p.client) QCoro::waitFor(p.client->shutdown());
        p = Peer{};
    }

    // Logs in with the password, or continues `saved` when given. It leaves the timeline unset,
    // because that needs a room; create_room or the test fills it in.
    void start(Peer& p, const std::string& user, std::optional<mx::Session> saved = std::nullopt) {
        mx::ClientBuilder builder;
        // The store path depends only on the user name and the passphrase is constant, so a second
        // start for the same user opens the store the first one left.
        builder.homeserver_url(server_.base_url())
            .sqlite_store(dir_.path() / ("store-" + user), mx::SecretString("store passphrase"));
        auto client = QCoro::waitFor(builder.build());
        ASSERT_TRUE(client) << client.error().display();
        p.client = *client;
        if (saved) {
            auto restored = QCoro::waitFor(p.client->restore_session(*saved));
            ASSERT_TRUE(restored) << restored.error().display();
        } else {
            auto session = QCoro::waitFor(p.client->login_password(user, mx::SecretString(kPassword), "Kivo test"));
            ASSERT_TRUE(session) << session.error().display();
        }
        // The encryption driver and the send queue are set up before sync starts, so both are in
        // place when the first events come in.
        auto driver = QCoro::waitFor(mx::E2eeDriver::start(p.client));
        ASSERT_TRUE(driver) << driver.error().display();
        p.driver = *driver;
        ASSERT_TRUE(QCoro::waitFor(p.client->send_queue().restore()));
        // Short times keep the tests quick: a poll lasts at most a second, and retries after a
        // failure start at 100 ms and stay within 400 ms.
        p.sync = mx::SyncService::build(p.client,
                                        mx::SyncServiceOptions{.long_poll_timeout = std::chrono::milliseconds(1000),
                                                               .offline_retry_first = std::chrono::milliseconds(100),
                                                               .offline_retry_max = std::chrono::milliseconds(400)});
        ASSERT_TRUE(QCoro::waitFor(p.sync->start()));
    }

    // Alice creates the room and bob joins by plain HTTP requests, so both clients learn of it
    // through sync alone. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a
    // function that returns a value.
    std::string create_room(bool encrypted) {
        json body{{"preset", "private_chat"}, {"invite", {server_.user_id("bob")}}};
        // Encryption belongs to the initial state, so the room is encrypted before bob joins and
        // before anything is sent.
        if (encrypted)
            body["initial_state"] = json::array({{{"type", "m.room.encryption"},
                                                  {"state_key", ""},
                                                  {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}});
        auto created = server_.request("POST", "/_matrix/client/v3/createRoom", body, alice_.token());
        EXPECT_EQ(created.status, 200);
        std::string room = created.body["room_id"];
        EXPECT_EQ(
            server_.request("POST", "/_matrix/client/v3/join/" + encode_segment(room), json::object(), bob_.token())
                .status,
            200);
        // Waits until each client sees itself joined. In an encrypted room both must also see the
        // encryption and count two key recipients, alice and bob, so that no test sends before the
        // other side is known.
        for (auto* p : {&alice_, &bob_}) {
            std::shared_ptr<mx::Room> r;
            EXPECT_TRUE(wait_until([&] {
                r = p->client->get_room(*mx::RoomId::parse(room));
                return r && r->state() == mx::RoomState::Joined &&
                       (!encrypted || (r->info()->is_encrypted() && p->driver->room_key_recipients(room).size() == 2));
            }));
            auto t = QCoro::waitFor(mx::TimelineBuilder(r).build());
            EXPECT_TRUE(t);
            if (t) p->timeline = *t;
        }
        return room;
    }

    // The files go to their own subdirectory, away from the stores, so the plain originals are not
    // found by the scan of alice's store. The temporary stream closes at the end of its statement,
    // so the bytes are written before the path is returned.
    std::filesystem::path file(const std::string& name, const std::string& bytes) {
        auto path = dir_.path() / "files" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Sends as alice and blocks until the operation returns. Success does not yet put the event in
    // the room, so callers still poll for it.
    kivo::Result<void> attach(const std::filesystem::path& path, std::optional<std::string> caption,
                              std::optional<std::string> reply = std::nullopt) {
        return QCoro::waitFor(
            send_attachment(owner_.handle(), alice_.timeline, path, std::move(caption), std::move(reply)));
    }

    // The server's copy of everything in the room, as bob reads it.
    json room_events(const std::string& room) {
        // Newest first, at most 100 events, state events included. The chunk is returned by value
        // because the response it sits in is a temporary.
        return server_
            .request("GET", "/_matrix/client/v3/rooms/" + encode_segment(room) + "/messages?dir=b&limit=100", nullptr,
                     bob_.token())
            .body["chunk"];
    }
    // Looks at what the server stores, not at a client's view, so in an encrypted room a message
    // cannot be found here by its body.
    std::optional<json> event_of_type(const std::string& room, const std::string& type, const std::string& body) {
        for (const auto& e : room_events(room))
            if (e.value("type", "") == type && e["content"].value("body", "") == body) return e;
        return std::nullopt;
    }
    std::string download(const std::string& mxc) {
        auto answer = server_.request_raw("GET", "/_matrix/client/v1/media/download/" + mxc.substr(6), {}, {},
                                          alice_.token());
        EXPECT_EQ(answer.status, 200) << mxc;
        return answer.raw.toStdString();
    }
    // Arms the test server to refuse one matching request; with a count of 1 the next attempt goes
    // through. The prefix can match more than one kind of request, so call it directly before the
    // send it is meant for.
    void fail_once(const std::string& method, const std::string& prefix, int status, const std::string& errcode) {
        auto r = server_.request(
            "POST", "/_test/fail",
            json{{"method", method}, {"path_prefix", prefix}, {"status", status}, {"errcode", errcode}, {"count", 1}});
        ASSERT_EQ(r.status, 200);
    }

    // Members are destroyed in reverse order, so the peers go before the runtime, the directory
    // with their stores, and the server they talk to.
    TestHomeserver server_;
    TempDir dir_;
    kivo::RuntimeOwner owner_;
    Peer alice_, bob_;
};

}  // namespace

TEST_F(Attachments, PlainRoomEventsCarryTypeSizeAndHeaderDimensions) {
    const std::string room = create_room(false);
    // Bob's message is sent by a raw request because its event id is needed as the reply target.
    const std::string target = server_
                                   .request("PUT",
                                            "/_matrix/client/v3/rooms/" + encode_segment(room) +
                                                "/send/m.room.message/first",
                                            json{{"msgtype", "m.text"}, {"body", "покажи"}}, bob_.token())
                                   .body["event_id"];
    const std::string photo = png(320, 240);
    const std::string words = "not a picture";
    // Not a real video: the type follows from the file name, so any bytes will do.
    const std::string video(5000, 'v');

    // A caption becomes the event's body. An empty caption and none at all both leave the file
    // name there, as the "fake.png" and "clip.mp4" rows show.
    ASSERT_TRUE(attach(file("photo.png", photo), "Закат", target));
    ASSERT_TRUE(attach(file("fake.png", words), ""));
    ASSERT_TRUE(attach(file("clip.mp4", video), std::nullopt));
    ASSERT_TRUE(attach(file("README", "read me"), std::nullopt));
    // A name that is not UTF-8 goes out with its bad bytes replaced.
    ASSERT_TRUE(attach(file("bad\xff.txt", "bytes"), std::nullopt));
    // A malformed reply target sends nothing.
    auto refused = attach(file("other.png", photo), "нет", "not-an-event-id");
    ASSERT_FALSE(refused);

    // fake.png is still sent as m.image because of its name, but without "w" and "h", since no
    // image header can be read from its text.
    struct Case {
        std::string body;
        std::string msgtype;
        json info;
        std::string bytes;
    } cases[] = {
        {"Закат", "m.image", json{{"h", 240}, {"w", 320}, {"size", photo.size()}, {"mimetype", "image/png"}}, photo},
        {"fake.png", "m.image", json{{"size", words.size()}, {"mimetype", "image/png"}}, words},
        {"clip.mp4", "m.video", json{{"size", video.size()}, {"mimetype", "video/mp4"}}, video},
        {"README", "m.file", json{{"size", 7}, {"mimetype", "application/octet-stream"}}, "read me"},
        {"bad\uFFFD.txt", "m.file", json{{"size", 5}, {"mimetype", "text/plain"}}, "bytes"},
    };
    // Waits for all the events together, so the checks below do not depend on the order of
    // arrival.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& c : cases)
            if (!event_of_type(room, "m.room.message", c.body)) return false;
        return true;
    }));
    for (const auto& c : cases) {
        const json content = event_of_type(room, "m.room.message", c.body)->at("content");
        EXPECT_EQ(content["msgtype"], c.msgtype) << c.body;
        // Comparing the dumps of ordered JSON also checks the order of the members and that there
        // are no extra ones.
        EXPECT_EQ(content["info"].dump(), c.info.dump()) << c.body;
        EXPECT_EQ(download(content["url"]), c.bytes) << c.body;
        // Only the first one replies.
        EXPECT_EQ(content.contains("m.relates_to"), c.body == "Закат") << c.body;
    }
    EXPECT_EQ(
        event_of_type(room, "m.room.message", "Закат")->at("content")["m.relates_to"]["m.in_reply_to"]["event_id"],
        target);
    // The refused call came after the others, which have all arrived by now.
    EXPECT_FALSE(event_of_type(room, "m.room.message", "нет"));
}

TEST_F(Attachments, StickersCompleteMissingSizesFromTheImageAndFailOnRefusal) {
    const std::string room = create_room(false);
    const std::string image = png(64, 48);
    // Uploaded outside the client so that the test knows the address and the true size, 64 x 48,
    // behind it.
    auto uploaded = server_.request_raw("POST", "/_matrix/media/v3/upload?filename=cat.png",
                                        QByteArray::fromStdString(image), "image/png", alice_.token());
    ASSERT_EQ(uploaded.status, 200);
    const std::string url = uploaded.body["content_uri"];
    using kivo::packs::Sticker;
    // The second row knows only one side, so the image is fetched and both sides are replaced by
    // 64 x 48. The third keeps the pack's type and its size of 999 while the sides are filled in.
    // The last points at media that does not exist: the failed download costs the sticker its info
    // but does not stop the send.
    struct Case {
        Sticker sticker;
        json info;
    } cases[] = {
        // Both sides known: no download, so the pack's (wrong) sizes go out as they are.
        {Sticker{"a", "первый", url, {100, 80, std::nullopt, std::nullopt}}, json{{"w", 100}, {"h", 80}}},
        {Sticker{"b", "второй", url, {100, std::nullopt, std::nullopt, std::nullopt}},
         json{{"w", 64}, {"h", 48}, {"mimetype", "image/png"}, {"size", image.size()}}},
        {Sticker{"c", "третий", url, {std::nullopt, std::nullopt, 999, "image/apng"}},
         json{{"w", 64}, {"h", 48}, {"mimetype", "image/apng"}, {"size", 999}}},
        {Sticker{"d", "четвёртый", "mxc://" + server_.server_name() + "/nothing-here", {}}, json::object()},
    };
    for (const auto& c : cases) {
        auto sent = QCoro::waitFor(send_sticker(alice_.timeline, c.sticker));
        ASSERT_TRUE(sent) << c.sticker.body << ": " << sent.error().display();
    }
    // There is no polling here, unlike for attachments: send_sticker returns after the server has
    // taken the event.
    for (const auto& c : cases) {
        auto event = event_of_type(room, "m.sticker", c.sticker.body);
        ASSERT_TRUE(event) << c.sticker.body;
        EXPECT_EQ((*event)["content"].dump(),
                  json({{"body", c.sticker.body}, {"url", c.sticker.url}, {"info", c.info}}).dump());
    }
    // The server refuses: the operation fails and nothing is in the room.
    fail_once("PUT", "/_matrix/client/v3/rooms/", 403, "M_FORBIDDEN");
    // Both sides are given, so nothing has to be downloaded and the send itself meets the refusal.
    auto refused = QCoro::waitFor(send_sticker(alice_.timeline, Sticker{"e", "пятый", url, {1, 1, 1, "image/png"}}));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(event_of_type(room, "m.sticker", "пятый"));
}

// Runs in stages on one encrypted room: a plain send, a sticker, a send with refusals, a
// permanently refused send retried after a restart, and a search of the disk. Later stages use
// what earlier ones leave behind, so their order matters.
TEST_F(Attachments, EncryptedRoomFilesAreEncryptedBeforeUploadAndRetriedAnew) {
    const std::string room = create_room(true);
    const std::string photo = png(320, 240);
    ASSERT_TRUE(attach(file("photo.png", photo), "Секретный закат"));

    // Reused: it holds the photo's content first and the map's later, and the disk search at the
    // end reads the map's.
    std::optional<json> got;
    ASSERT_TRUE(wait_until([&] { return (got = content_with_body(bob_, "Секретный закат")).has_value(); }));
    EXPECT_EQ((*got)["msgtype"], "m.image");
    // An encrypted file is described by a "file" object carrying its address and key, in place of
    // the plain "url".
    EXPECT_FALSE(got->contains("url"));
    // The size is that of the original file; the info travels inside the encrypted event.
    EXPECT_EQ((*got)["info"].dump(),
              json({{"h", 240}, {"w", 320}, {"size", photo.size()}, {"mimetype", "image/png"}}).dump());
    // Bob decrypts with nothing but what the event gave him.
    auto plain = QCoro::waitFor(mx::download_encrypted_file(*bob_.client, (*got)["file"]));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_TRUE(same_bytes(*plain, photo));
    // A sticker goes out encrypted too, without the queue.
    const kivo::packs::Sticker sticker{
        "s", "тайный стикер", (*got)["file"]["url"], {10, 20, std::nullopt, "image/png"}};
    // Any media address will do, as both sides are known and the image is not fetched.
    ASSERT_TRUE(QCoro::waitFor(send_sticker(alice_.timeline, sticker)));
    std::optional<json> sticker_event;
    // Needs the whole event and not just its content, because the decrypted type is checked too.
    ASSERT_TRUE(wait_until([&] { return (sticker_event = event_with_body(bob_, "тайный стикер")).has_value(); }));
    EXPECT_EQ((*sticker_event)["type"], "m.sticker");
    EXPECT_EQ((*sticker_event)["content"].dump(), sticker_content(sticker).dump());
    // The server saw only encrypted events and opaque bytes without a name.
    for (const auto& e : room_events(room)) EXPECT_NE(e.value("type", ""), "m.room.message") << e.dump();
    auto media = server_.request("GET", "/_test/dump", nullptr).body["media"];
    // Without this an empty list would let the loop below pass unnoticed.
    ASSERT_FALSE(media.empty());
    for (const auto& m : media) {
        EXPECT_EQ(m["content_type"], "application/octet-stream");
        EXPECT_EQ(m["filename"], "");
    }

    // With a thumbnail, and the first upload and the first send refused: the queue encrypts again
    // and the message arrives once.
    const std::string map = png(900, 600, Qt::darkGreen), thumb = png(90, 60, Qt::green);
    // Taken before the refusals are armed, so that the count afterwards shows whether a retry left
    // a second event.
    const auto before = room_events(room).size();
    // A 503 counts as temporary, so the queue tries again by itself; the 400 used further down
    // does not.
    fail_once("POST", "/_matrix/media/v3/upload", 503, "M_UNKNOWN");
    fail_once("PUT", "/_matrix/client/v3/rooms/", 503, "M_UNKNOWN");
    // Goes to the timeline directly because the thumbnail is set through its config.
    mx::AttachmentConfig config;
    config.caption = "карта";
    config.info = attachment_info("image/png", map.size(), 900, 600);
    config.thumbnail_path = file("thumb.png", thumb).string();
    config.thumbnail_mime = "image/png";
    config.thumbnail_info = json{{"w", 90}, {"h", 60}, {"mimetype", "image/png"}};
    ASSERT_TRUE(QCoro::waitFor(alice_.timeline->send_attachment(file("map.png", map).string(), "image/png", config)));
    ASSERT_TRUE(wait_until([&] { return (got = content_with_body(bob_, "карта")).has_value(); }));
    // Two refusals and still one new event. The count holds while the room stays under the 100
    // events that room_events asks for.
    EXPECT_EQ(room_events(room).size(), before + 1);
    // The thumbnail is a separate encrypted file with its own key, so it too has an object in
    // place of an address.
    EXPECT_FALSE((*got)["info"].contains("thumbnail_url"));
    ASSERT_TRUE((*got)["info"]["thumbnail_file"].is_object());
    auto thumb_plain = QCoro::waitFor(mx::download_encrypted_file(*bob_.client, (*got)["info"]["thumbnail_file"]));
    ASSERT_TRUE(thumb_plain) << thumb_plain.error().display();
    EXPECT_TRUE(same_bytes(*thumb_plain, thumb));
    auto map_plain = QCoro::waitFor(mx::download_encrypted_file(*bob_.client, (*got)["file"]));
    ASSERT_TRUE(map_plain);
    EXPECT_TRUE(same_bytes(*map_plain, map));
    // Alice's own echo gave way to the sent event.
    ASSERT_TRUE(wait_until([&] { return content_with_body(alice_, "карта").has_value(); }));

    // Refused for good, the entry waits with its upload: the stored entry names the encrypted file
    // but holds none of its bytes, and the retry sends it once, encrypted anew.
    std::string noise(200000, '\0');
    // A repeatable pattern of varied bytes (0x00, 0xbb, ...), so that an excerpt of the file is
    // distinctive. At 200000 bytes, a copy of it in the stored entry would break the size limit
    // checked below.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    // A 400 is final for the queue: it keeps the entry and marks it wedged instead of trying
    // again.
    fail_once("PUT", "/_matrix/client/v3/rooms/", 400, "M_FORBIDDEN");
    mx::AttachmentConfig noise_config;
    noise_config.caption = "шум";
    auto handle = QCoro::waitFor(
        alice_.timeline->send_attachment(file("noise.bin", noise).string(), "application/octet-stream", noise_config));
    ASSERT_TRUE(handle) << handle.error().display();
    // Reads the queue's rows from the store and picks this send by its transaction id. alice_ is
    // captured by reference on purpose: after the restart the same lambda reads through the new
    // client. The job holds its own reference to the store, which keeps it alive while the job
    // runs.
    auto stored_entry = [&]() -> std::optional<json> {
        auto store = alice_.client->state_store();
        auto job = [store] { return mx::store::load_queue(store->database(), store->cipher()); };
        auto rows = QCoro::waitFor(alice_.client->store_executor()->run(std::move(job)));
        if (!rows) return std::nullopt;
        for (const auto& row : *rows)
            if (row.entry.value("txn", "") == handle->transaction_id()) return row.entry;
        return std::nullopt;
    };
    std::optional<json> entry;
    // The entry may exist before the refusal has been recorded, so wait for the flag as well.
    ASSERT_TRUE(wait_until([&] { return (entry = stored_entry()) && entry->value("wedged", false); }));
    ASSERT_TRUE((*entry)["uploaded_file"].is_object()) << entry->dump();
    EXPECT_FALSE(entry->contains("uploaded_url"));
    const std::string noise_cipher = download((*entry)["uploaded_file"]["url"]);
    // Attachments use AES in counter mode, which adds no padding, so ciphertext and original have
    // equal lengths.
    ASSERT_EQ(noise_cipher.size(), noise.size());
    // The limit catches a copy in whatever text encoding; the search on the next line catches a
    // raw excerpt.
    EXPECT_LT(entry->dump().size(), 4000u);
    EXPECT_EQ(entry->dump().find(noise_cipher.substr(1000, 48)), std::string::npos);
    // Across a restart: the stored entry keeps its upload, and the retry sends the event only.
    const std::string txn = handle->transaction_id();
    // Must be read before stop(), which drops the client.
    const auto saved = alice_.client->session();
    stop(alice_);
    start(alice_, "alice", saved);
    auto alice_room = alice_.client->get_room(*mx::RoomId::parse(room));
    ASSERT_TRUE(alice_room);
    // start() does not build a timeline, and the old one went with the stopped client.
    alice_.timeline = *QCoro::waitFor(mx::TimelineBuilder(alice_room).build());
    // Counted after the restart and before the retry: an equal count at the end proves that the
    // file was not uploaded a second time.
    const auto media_before = server_.request("GET", "/_test/dump", nullptr).body["media"].size();
    ASSERT_TRUE(QCoro::waitFor(alice_.client->send_queue().for_room(room)->unwedge(txn)));
    std::optional<json> noise_content;
    ASSERT_TRUE(wait_until([&] { return (noise_content = content_with_body(bob_, "шум")).has_value(); }));
    // This works only if the key kept in the stored entry survived the restart and still fits the
    // old upload.
    auto noise_plain = QCoro::waitFor(mx::download_encrypted_file(*bob_.client, (*noise_content)["file"]));
    ASSERT_TRUE(noise_plain) << noise_plain.error().display();
    EXPECT_TRUE(same_bytes(*noise_plain, noise));
    ASSERT_TRUE(wait_until([&] { return !stored_entry(); }));
    EXPECT_EQ(server_.request("GET", "/_test/dump", nullptr).body["media"].size(), media_before);

    // Neither the ciphertext nor a file key is anywhere on disk in the clear.
    const std::string cipher = download((*got)["file"]["url"]);
    // Above 256 bytes the two 64-byte excerpts, from the start and from the middle, are complete
    // and do not overlap.
    ASSERT_GT(cipher.size(), 256u);
    std::vector<std::string> secrets{cipher.substr(0, 64), cipher.substr(cipher.size() / 2, 64),
                                     (*got)["file"]["key"]["k"], (*got)["info"]["thumbnail_file"]["key"]["k"]};
    // Shut down first, so that the scan reads what the client finally left on disk. TearDown's
    // second stop then finds an empty Peer.
    stop(alice_);
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path() / "store-alice")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++files;
        for (const auto& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << entry.path();
    }
    // Guards against a scan that found no files and so compared nothing.
    EXPECT_GE(files, 1);
}
