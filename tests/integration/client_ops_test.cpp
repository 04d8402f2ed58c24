// Everyday operations of the Matrix library against tools/homeserver, with two of our clients:
// media, profile, devices, the user directory, rooms and membership, ignore lists, pins, power
// levels, redaction and the notification handler.
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <chrono>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/account.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/client/notification_settings.h"
#include "matrix/client/sync_service.h"
#include "matrix/core/error.h"
#include "matrix/store/event_cache_store.h"
#include "matrix/store/state_store.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"

namespace {

using json = nlohmann::ordered_json;
using kivo::test::TestHomeserver;
using mx::ErrorKind;

// The browser step in the device test sends this password form-encoded, as correct+horse+battery,
// so that text has to change together with this one.
constexpr const char* kPassword = "correct horse battery";

using kivo::test::wait_until;

// Makes a PNG of one colour in memory, so the tests need no image files. The size is what matters:
// the thumbnail test works out its expected result from it.
QByteArray png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 90));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file name whose ending could tell it.
    image.save(&buffer, "PNG");
    return out;
}

// These three take the parse result without checking it, so they are for ids known to be well
// formed. Malformed ids are tested by giving raw strings to the client.
mx::UserId uid(const std::string& s) { return *mx::UserId::parse(s); }
mx::RoomId rid(const std::string& s) { return *mx::RoomId::parse(s); }
mx::EventId eid(const std::string& s) { return *mx::EventId::parse(s); }

// One signed-in client of ours, optionally syncing.
struct Peer {
    // A Peer is a handful of shared pointers and can be copied freely: the copy a test holds and
    // the one in peers_ mean the same client and sync.
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync;
    // Kept so that a test can open the same store again after the client has shut down.
    std::filesystem::path folder;
    // Lets `alice->media()` reach the client while `alice.sync` and `alice.room(id)` stay the
    // peer's own. The client must not be null, which is the case after a failed build.
    mx::Client* operator->() const { return client.get(); }
    // Looks the room up afresh on each call and may give null, for a room not synced yet or one
    // forgotten. Waiting conditions therefore test the pointer before they use it.
    std::shared_ptr<mx::Room> room(const std::string& id) const { return client->get_room(rid(id)); }
};

// Every test starts with a fresh default server. login() adds signed-in clients to peers_,
// shared_room() brings two of them into one room, and send_text() and inject() talk to the server
// directly, past our client. Changes made by one client reach the other through sync, which is why
// the tests wait for a state instead of reading it once.
class ClientOps : public ::testing::Test {
protected:
    void SetUp() override { start_server({}); }
    void TearDown() override { stop_all(); }

    // Tests that need other arguments call this again, which replaces the server that SetUp()
    // started. The new one knows none of the old accounts, so users are registered after each
    // call.
    void start_server(QStringList args) {
        // The old clients have to be gone before their server is, or they would go on asking a
        // server that no longer answers.
        stop_all();
        server_ = std::make_unique<TestHomeserver>(args);
        ASSERT_TRUE(server_->start()) << server_->error();
    }

    void stop_all() {
        // The sync stops before the client it runs on shuts down. Tests may have stopped a peer
        // already, so both calls have to stand being repeated.
        for (auto& p : peers_) {
            if (p.sync) (void)QCoro::waitFor(p.sync->stop());
            if (p.client) QCoro::waitFor(p.client->shutdown());
        }
        // Emptying the list lets a test call this at the end of a round and TearDown() call it
        // once more without touching the same peers twice.
        peers_.clear();
    }

    // Builds a client on a new store, signs it in and, unless told otherwise, starts its sync.
    // Peers without sync only see the answers to their own requests, which is enough for media,
    // devices and searches.
    Peer login(const std::string& user, bool sync = true) {
        mx::ClientBuilder builder;
        // The counter is shared by all users and survives start_server(): three rounds with two
        // logins each use alice1, bob2, alice3, bob4, alice5 and bob6. No round finds data that
        // another one stored.
        auto folder = std::filesystem::path(dir_.path().toStdString()) / (user + std::to_string(++stores_));
        builder.homeserver_url(server_->base_url()).sqlite_store(folder, mx::SecretString("store passphrase"));
        auto client = QCoro::waitFor(builder.build());
        EXPECT_TRUE(client) << client.error().display();
        // After a failed build there is nothing to sign in with, so the caller gets a Peer whose
        // client is null and can check for that.
        if (!client) return {};
        auto session = QCoro::waitFor((*client)->login_password(user, mx::SecretString(kPassword), "Kivo test"));
        EXPECT_TRUE(session) << session.error().display();
        Peer p{*client, nullptr, folder};
        if (sync) {
            mx::SyncServiceOptions options;
            // Short waits between attempts, 100 ms at first and at most 400 ms, so that a lost
            // connection does not use up the time a test is ready to wait.
            options.offline_retry_first = std::chrono::milliseconds(100);
            options.offline_retry_max = std::chrono::milliseconds(400);
            p.sync = mx::SyncService::build(p.client, options);
            auto started = QCoro::waitFor(p.sync->start());
            EXPECT_TRUE(started) << started.error().display();
        }
        // Filed only now, when the sync is set: peers_ holds a copy, and a sync added to `p` later
        // would never be stopped.
        peers_.push_back(p);
        return p;
    }

    // Room ids contain characters such as `!` and `:`, so the id is encoded as one path segment.
    // `rest` is added as it stands and must already be encoded.
    std::string room_path(const std::string& room_id, const std::string& rest) {
        return "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(room_id) + rest;
    }

    // Sends with a bare access token and not through a Client, so the message reaches all our
    // clients by sync alone, without a local copy of it in the sender's client. It goes out
    // unencrypted.
    std::string send_text(const std::string& token, const std::string& room_id, json content) {
        // A server takes a repeated transaction id from one device as the same send, so each
        // message gets a new one: t1, t2 and so on.
        auto answer = server_->request("PUT", room_path(room_id, "/send/m.room.message/t" + std::to_string(++txn_)),
                                       content, token);
        EXPECT_EQ(answer.status, 200) << answer.raw.toStdString();
        return answer.body.value("event_id", "");
    }

    // Tells the test server to answer requests whose path begins with the prefix with this status
    // and code. It lets a test see errors that the server would not give by itself.
    void inject(const std::string& path_prefix, int status, const std::string& errcode) {
        auto r = server_->request("POST", "/_test/fail",
                                  json{{"path_prefix", path_prefix}, {"status", status}, {"errcode", errcode}});
        ASSERT_EQ(r.status, 200) << r.raw.toStdString();
    }

    // A room of `owner` that `guest` has joined, seen joined by both clients.
    std::string shared_room(Peer& owner, Peer& guest, const std::string& name) {
        // Both peers must be syncing, the guest above all: the invitation reaches it no other way.
        // The room is a plain one, not a direct chat, so messages from send_text() fit into it.
        mx::CreateRoomRequest request;
        request.name = name;
        request.invite.push_back(*guest->user_id());
        auto room = QCoro::waitFor(owner->create_room(request));
        EXPECT_TRUE(room) << room.error().display();
        // Callers get an empty id when the room could not be made, and the failure is already
        // recorded.
        if (!room) return {};
        std::string id = (*room)->room_id();
        // The guest can only join through a Room object, and it has none before sync brings the
        // invitation.
        EXPECT_TRUE(wait_until([&] { return guest.room(id) && guest.room(id)->state() == mx::RoomState::Invited; }));
        auto joined = QCoro::waitFor(guest.room(id)->join());
        EXPECT_TRUE(joined) << joined.error().display();
        // Waiting for the guest's own state means that whatever the test does next starts from a
        // finished join.
        EXPECT_TRUE(wait_until([&] { return guest.room(id)->state() == mx::RoomState::Joined; }));
        return id;
    }

    // Destruction runs from the bottom up: the peers go first, then the server, and last the
    // folder with their stores.
    QTemporaryDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    std::vector<Peer> peers_;
    int stores_ = 0;
    int txn_ = 0;
};

// ---------------------------------------------------------------- media

TEST_F(ClientOps, MediaUpAndDownOnEitherApi) {
    struct Case {
        const char* what;
        QStringList args;
        bool legacy;
    };
    // The last field tells which paths the client has to use. With the legacy paths frozen it must
    // be on the authenticated ones, just as with the default server.
    const std::vector<Case> cases = {
        {"authenticated media", {}, false},
        {"server without authenticated media", {"--no-auth-media"}, true},
        {"legacy paths frozen", {"--freeze-legacy-media"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_server(c.args);
        server_->register_user("alice", kPassword);
        server_->register_user("bob", kPassword);
        // Alice uploads and bob downloads, so what bob gets must have come from the server and not
        // from anything alice's client kept.
        Peer alice = login("alice", false);
        Peer bob = login("bob", false);
        ASSERT_TRUE(alice.client && bob.client);

        // The check mark is three bytes of UTF-8, so the comparison also notices a change of
        // encoding on the way.
        QByteArray text("hello media \xe2\x9c\x93");
        auto uri = QCoro::waitFor(alice->media().upload("text/plain", text, std::string("note.txt")));
        ASSERT_TRUE(uri) << uri.error().display();
        auto back = QCoro::waitFor(bob->media().get_media_content(mx::MediaRequest{*uri, std::nullopt}));
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, text);
        // Served from the session's cache, again and again.
        for (int i = 0; i < 2; ++i) {
            auto cached = QCoro::waitFor(bob->media().get_media_content(mx::MediaRequest{*uri, std::nullopt}));
            ASSERT_TRUE(cached);
            EXPECT_EQ(*cached, text) << i;
        }
        EXPECT_EQ(bob->media().uses_authenticated_media(), !c.legacy);

        auto image = QCoro::waitFor(alice->media().upload("image/png", png(64, 32)));
        ASSERT_TRUE(image) << image.error().display();
        // The box is 16 by 16 and the picture 64 by 32. Scaling keeps the proportions, so the
        // width decides: 64 / 4 = 16 and 32 / 4 = 8. A cropped thumbnail would fill the box.
        mx::MediaThumbnail thumb{16, 16, mx::MediaThumbnail::Method::Scale, false};
        auto small = QCoro::waitFor(bob->media().get_media_content(mx::MediaRequest{*image, thumb}));
        ASSERT_TRUE(small) << small.error().display();
        QImage decoded = QImage::fromData(*small);
        ASSERT_FALSE(decoded.isNull());
        EXPECT_EQ(decoded.width(), 16);
        EXPECT_EQ(decoded.height(), 8);

        auto missing = QCoro::waitFor(bob->media().get_media_content(
            mx::MediaRequest{*mx::MxcUri::parse("mxc://" + server_->server_name() + "/nosuchmedia"), std::nullopt}));
        ASSERT_FALSE(missing);
        EXPECT_EQ(mx::kind_of(missing.error()), ErrorKind::NotFound) << missing.error().display();
        // Missing media is no reason to change paths.
        EXPECT_EQ(bob->media().uses_authenticated_media(), !c.legacy);

        auto limit = QCoro::waitFor(bob->media().upload_limit());
        ASSERT_TRUE(limit) << limit.error().display();
        // Fifty mebibytes, 52,428,800 bytes, is what the test server announces; the client must
        // pass it on unchanged.
        EXPECT_EQ(*limit, 50u * 1024 * 1024);
        stop_all();
    }
}

TEST_F(ClientOps, MediaSwitchesToThePathsTheServerKnows) {
    struct Case {
        const char* what;
        QStringList args;
        // Requests below this path will be refused, which forces the client over to the other set
        // of paths.
        const char* refused_prefix;
        bool legacy_after;
    };
    // One case for each direction. The first server speaks for the authenticated paths and then
    // refuses them; the second announces versions up to v1.10, so the client begins with the
    // legacy paths and finds those refused.
    const std::vector<Case> cases = {
        {"v1.11 server without the v1 paths", {}, "/_matrix/client/v1/media/download", true},
        {"older server that has only the v1 paths",
         {"--versions", "v1.1,v1.2,v1.3,v1.4,v1.5,v1.6,v1.7,v1.8,v1.9,v1.10"},
         "/_matrix/media/v3/download",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_server(c.args);
        server_->register_user("alice", kPassword);
        Peer alice = login("alice", false);
        ASSERT_TRUE(alice.client);
        // Before the refusal the client stands on the opposite side from where it ends, so
        // `legacy_after` is also the value expected of the authenticated flag here.
        EXPECT_EQ(alice->media().uses_authenticated_media(), c.legacy_after);
        auto uri = QCoro::waitFor(alice->media().upload("application/octet-stream", QByteArray("abc")));
        ASSERT_TRUE(uri) << uri.error().display();
        // The upload is done by now, so only the download meets the refusal. M_UNRECOGNIZED says
        // that the path is unknown, unlike a 404 for missing media, which must not cause a switch.
        inject(c.refused_prefix, 404, "M_UNRECOGNIZED");
        auto back = QCoro::waitFor(alice->media().get_media_content(mx::MediaRequest{*uri, std::nullopt}));
        // The caller sees no error: the switch and the second attempt happen within this one call.
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, QByteArray("abc"));
        EXPECT_EQ(alice->media().uses_authenticated_media(), !c.legacy_after);
        stop_all();
    }
}

TEST_F(ClientOps, LargeDownloadIsStreamedToAFileAndTheCapRefusesMore) {
    server_->register_user("alice", kPassword);
    server_->register_user("bob", kPassword);
    Peer alice = login("alice", false);
    Peer bob = login("bob", false);
    // The array starts uninitialized because the loop below writes every byte of it.
    QByteArray big(24 * 1024 * 1024, Qt::Uninitialized);
    // The shift and the cut to one byte make neighbours differ: i = 1 gives 7919 >> 3 = 989, kept
    // as 221, and i = 2 gives 1979, kept as 187. Lost or swapped bytes show in the comparison. The
    // index is 64 bits wide on 64-bit systems, so the product fits.
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
    auto uri = QCoro::waitFor(alice->media().upload("application/octet-stream", big, std::string("big.bin")));
    ASSERT_TRUE(uri) << uri.error().display();

    QTemporaryDir out;
    // Hidden files are listed too, so a temporary file with a leading dot would not go unnoticed.
    auto files = [&] { return QDir(out.path()).entryList(QDir::Files | QDir::Hidden); };
    auto target = std::filesystem::path(out.path().toStdString()) / "big.bin";
    auto got = QCoro::waitFor(bob->media().download_to_file(mx::MediaRequest{*uri, std::nullopt}, target));
    ASSERT_TRUE(got) << got.error().display();
    QFile file(QString::fromStdString(target.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll() == big);
    file.close();
    // Only the finished file may be there; a temporary name left over from the download would be a
    // second entry.
    EXPECT_EQ(files(), QStringList{"big.bin"});

    // Failures leave an existing file as it was and nothing half-written beside it.
    auto missing = *mx::MxcUri::parse("mxc://" + server_->server_name() + "/nosuchmedia");
    auto gone = QCoro::waitFor(bob->media().download_to_file(mx::MediaRequest{missing, std::nullopt}, target));
    ASSERT_FALSE(gone);
    EXPECT_EQ(mx::kind_of(gone.error()), ErrorKind::NotFound);
    // The failed download aimed at the same path, so an unchanged size shows that the old file was
    // neither emptied nor removed.
    EXPECT_EQ(QFileInfo(file).size(), big.size());
    auto capped_target = std::filesystem::path(out.path().toStdString()) / "capped.bin";
    // The cap is 1 MiB and the media 24 MiB. The call has to fail, and the listing must still show
    // just the first file, with nothing of the part that had arrived.
    auto capped = QCoro::waitFor(
        bob->media().download_to_file(mx::MediaRequest{*uri, std::nullopt}, capped_target, 1024 * 1024));
    ASSERT_FALSE(capped);
    EXPECT_EQ(files(), QStringList{"big.bin"});
    // The same cap holds for downloads into memory.
    auto in_memory = QCoro::waitFor(
        bob->media().get_media_content(mx::MediaRequest{*uri, std::nullopt}, false, 1024 * 1024));
    EXPECT_FALSE(in_memory);
    auto no_folder = QCoro::waitFor(bob->media().download_to_file(
        mx::MediaRequest{*uri, std::nullopt}, std::filesystem::path(out.path().toStdString()) / "no" / "such.bin"));
    EXPECT_FALSE(no_folder);
}

// ---------------------------------------------------------------- account

TEST_F(ClientOps, ProfileAndAvatarSetAndClearedAreSeenByTheOther) {
    server_->register_user("alice", kPassword);
    server_->register_user("bob", kPassword);
    Peer alice = login("alice");
    Peer bob = login("bob");
    std::string room = shared_room(alice, bob, "Profiles");
    auto alice_id = *alice->user_id();

    ASSERT_TRUE(QCoro::waitFor(alice->account().set_display_name(std::string("Алиса"))));
    auto avatar = QCoro::waitFor(alice->account().upload_avatar("image/png", png(8, 8)));
    ASSERT_TRUE(avatar) << avatar.error().display();
    // Bob asks the server for the profile, so the new values are there at once. The name in the
    // room is another copy, which comes by sync and is waited for below.
    auto profile = QCoro::waitFor(bob->account().get_profile(alice_id));
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->display_name, "Алиса");
    EXPECT_EQ(profile->avatar_url, avatar->str());
    // A failed or empty lookup gives "?" and a member without a name gives an empty string. The
    // last wait of this test looks for an empty name, and a lookup that failed must not pass for
    // one.
    auto member_name = [&]() -> std::string {
        auto m = QCoro::waitFor(bob.room(room)->get_member(alice_id));
        return m && *m ? (*m)->display_name.value_or("") : "?";
    };
    EXPECT_TRUE(wait_until([&] { return member_name() == "Алиса"; }));

    // Clearing must work on a real server, which refuses null.
    auto cleared_name = QCoro::waitFor(alice->account().set_display_name(std::nullopt));
    ASSERT_TRUE(cleared_name) << cleared_name.error().display();
    auto cleared_avatar = QCoro::waitFor(alice->account().set_avatar_url(std::nullopt));
    ASSERT_TRUE(cleared_avatar) << cleared_avatar.error().display();
    profile = QCoro::waitFor(bob->account().get_profile(alice_id));
    ASSERT_TRUE(profile);
    // A cleared value may be absent or an empty string, and both count as cleared.
    EXPECT_EQ(profile->display_name.value_or(""), "");
    EXPECT_EQ(profile->avatar_url.value_or(""), "");
    EXPECT_TRUE(wait_until([&] { return member_name().empty(); }));
}

TEST_F(ClientOps, DevicesAreListedRenamedAndDeletedWithInteractiveAuth) {
    server_->register_user("alice", kPassword);
    Peer alice = login("alice", false);
    // The device id is chosen here so that the test can name it later. The login bypasses our
    // client and leaves us the token, which shows afterwards whether the device is really gone.
    auto other = server_->login("alice", kPassword, "PHONE");
    // Registration made a device too.
    auto list = QCoro::waitFor(alice->devices());
    ASSERT_TRUE(list) << list.error().display();
    // Three devices: one from registration, one from our client's login and PHONE.
    ASSERT_EQ(list->size(), 3u);

    auto phone = *mx::DeviceId::parse("PHONE");
    ASSERT_TRUE(QCoro::waitFor(alice->rename_device(phone, "Старый телефон")));
    list = QCoro::waitFor(alice->devices());
    ASSERT_TRUE(list);
    auto named = std::find_if(list->begin(), list->end(),
                              [](const mx::DeviceInfo& d) { return d.device_id == "PHONE"; });
    ASSERT_NE(named, list->end());
    EXPECT_EQ(named->display_name, "Старый телефон");

    // First the server asks how we prove who we are.
    auto asked = QCoro::waitFor(alice->delete_devices({phone}, std::nullopt));
    ASSERT_FALSE(asked);
    const mx::UiaInfo* uia = mx::uia_of(asked.error());
    ASSERT_NE(uia, nullptr) << asked.error().display();
    ASSERT_TRUE(uia->session);
    // The server may offer several ways to prove who we are; the test can go on only if the
    // password alone is one of them.
    ASSERT_NE(uia->pick_flow({"m.login.password"}), nullptr);
    QUrl fallback = mx::uia_fallback_url(alice->homeserver(), "m.login.password", *uia->session);
    EXPECT_EQ(fallback.path().toStdString(), "/_matrix/client/v3/auth/m.login.password/fallback/web");
    EXPECT_EQ(fallback.query(QUrl::FullyDecoded).toStdString(), "session=" + *uia->session);

    // The session id from the refusal ties this attempt to it. After the wrong password the same
    // id is used again, so one mistake does not force a new start.
    auto wrong = QCoro::waitFor(alice->delete_devices(
        {phone}, mx::AuthData{mx::auth::Password{alice->user_id()->str(), mx::SecretString("wrong"), uia->session}}));
    ASSERT_FALSE(wrong);
    ASSERT_NE(mx::http_of(wrong.error()), nullptr);
    // The error keeps the server's own code, so a caller can tell a wrong password from the first
    // request for authentication.
    EXPECT_EQ(mx::http_of(wrong.error())->errcode, "M_FORBIDDEN");

    auto right = QCoro::waitFor(alice->delete_devices(
        {phone}, mx::AuthData{mx::auth::Password{alice->user_id()->str(), mx::SecretString(kPassword), uia->session}}));
    ASSERT_TRUE(right) << right.error().display();
    list = QCoro::waitFor(alice->devices());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Deleting a device must also end its login: the token that came with PHONE is refused from
    // now on.
    EXPECT_EQ(server_->request("GET", "/_matrix/client/v3/account/whoami", nullptr, other.access_token).status, 401);

    // The browser way: the page at the fallback URL completes the stage, we send only the session.
    auto tablet = server_->login("alice", kPassword, "TABLET");
    auto again = QCoro::waitFor(alice->delete_devices({*mx::DeviceId::parse("TABLET")}, std::nullopt));
    ASSERT_FALSE(again);
    ASSERT_TRUE(mx::uia_of(again.error()) && mx::uia_of(again.error())->session);
    // The id is copied out because the fallback page, the form and the last request all need it.
    std::string session = *mx::uia_of(again.error())->session;
    QUrl page = mx::uia_fallback_url(alice->homeserver(), "m.login.password", session);
    // This plays the part of the browser: it posts the form the page would send, with the spaces
    // of the password written as plus signs.
    auto done = server_->request_raw(
        "POST", page.path(QUrl::FullyEncoded).toStdString(),
        QByteArray::fromStdString("session=" + session + "&password=correct+horse+battery"),
        "application/x-www-form-urlencoded");
    ASSERT_EQ(done.status, 200);
    // No password goes along here. The server has noted the stage as done for this session, so the
    // id alone is enough.
    auto acknowledged = QCoro::waitFor(alice->delete_devices({*mx::DeviceId::parse("TABLET")},
                                                             mx::AuthData{mx::auth::FallbackAcknowledgement{session}}));
    ASSERT_TRUE(acknowledged) << acknowledged.error().display();
    EXPECT_EQ(server_->request("GET", "/_matrix/client/v3/account/whoami", nullptr, tablet.access_token).status, 401);
    list = QCoro::waitFor(alice->devices());
    ASSERT_TRUE(list);
    // PHONE and TABLET are both gone, which leaves the device from registration and our own.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_TRUE(
        std::none_of(list->begin(), list->end(), [](const mx::DeviceInfo& d) { return d.device_id == "PHONE"; }));
}

TEST_F(ClientOps, UserDirectorySearch) {
    server_->register_user("alice", kPassword);
    // Creates dir100 to dir121, which is 22 users and two more than one answer holds.
    for (int i = 0; i < 22; ++i) server_->register_user("dir" + std::to_string(100 + i), kPassword);
    auto vika = server_->register_user("vika", kPassword);
    // Vika sets her name with her own token, so a search can find her by a display name that has
    // nothing in common with her user id.
    server_->request("PUT", "/_matrix/client/v3/profile/" + kivo::test::encode_segment(vika.user_id) + "/displayname",
                     json{{"displayname", "Вика"}}, vika.access_token);
    Peer alice = login("alice", false);

    auto many = QCoro::waitFor(alice->search_users("dir"));
    ASSERT_TRUE(many) << many.error().display();
    // No limit was given, so the default of 20 cuts the 22 matches, and `limited` must say that
    // there are more.
    EXPECT_EQ(many->results.size(), 20u);
    EXPECT_TRUE(many->limited);
    // The name is stored as "Вика" and searched in capitals, so ignoring case has to work beyond
    // ASCII. One match is below the limit of 5, hence `limited` is false.
    auto one = QCoro::waitFor(alice->search_users("ВИКА", 5));
    ASSERT_TRUE(one) << one.error().display();
    ASSERT_EQ(one->results.size(), 1u);
    EXPECT_EQ(one->results[0].user_id, vika.user_id);
    EXPECT_EQ(one->results[0].display_name, "Вика");
    EXPECT_FALSE(one->limited);

    // A server error has to come out as an error, not as an empty list of results.
    inject("/_matrix/client/v3/user_directory/search", 500, "M_UNKNOWN");
    EXPECT_FALSE(QCoro::waitFor(alice->search_users("dir")));
}

TEST_F(ClientOps, IgnoredUsers) {
    server_->register_user("alice", kPassword);
    auto bob = server_->register_user("bob", kPassword);
    auto carol = server_->register_user("carol", kPassword);
    Peer alice = login("alice");
    auto& account = alice->account();
    // The list is stored as one piece, so the second call has to add to what the first one wrote
    // and not replace it, even if sync has not brought that back yet.
    ASSERT_TRUE(QCoro::waitFor(account.ignore_user(uid(bob.user_id))));
    ASSERT_TRUE(QCoro::waitFor(account.ignore_user(uid(carol.user_id))));
    // ignored_users() reads what the client holds, which sync updates, so the test waits. Sets are
    // compared because the order of the list does not matter.
    EXPECT_TRUE(wait_until([&] {
        auto l = account.ignored_users();
        return std::set<std::string>(l.begin(), l.end()) == std::set<std::string>{bob.user_id, carol.user_id};
    }));
    auto self = QCoro::waitFor(account.ignore_user(*alice->user_id()));
    EXPECT_FALSE(self);
    ASSERT_TRUE(QCoro::waitFor(account.unignore_user(uid(bob.user_id))));
    EXPECT_TRUE(wait_until([&] {
        auto l = account.ignored_users();
        return std::set<std::string>(l.begin(), l.end()) == std::set<std::string>{carol.user_id};
    }));
    // Fetched as account data to see what was really stored: only carol is left, so taking bob out
    // did not drop her.
    auto stored = QCoro::waitFor(account.fetch_account_data("m.ignored_user_list"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((**stored)["ignored_users"].size(), 1u);
}

// ---------------------------------------------------------------- rooms

TEST_F(ClientOps, CreateRoomJoinByAliasOrIdAndDirectChats) {
    server_->register_user("alice", kPassword);
    server_->register_user("bob", kPassword);
    Peer alice = login("alice");
    Peer bob = login("bob");

    mx::CreateRoomRequest lobby;
    lobby.name = "Лобби";
    lobby.topic = "обо всём";
    // The public preset lets bob join without an invitation, which the joins by alias and by id
    // below depend on.
    lobby.preset = mx::RoomPreset::PublicChat;
    lobby.visibility = mx::RoomVisibility::Public;
    lobby.room_alias_name = "lobby";
    auto created = QCoro::waitFor(alice->create_room(lobby));
    ASSERT_TRUE(created) << created.error().display();
    // Nothing is waited for here: when create_room() returns, the room is already joined and has
    // its name.
    EXPECT_EQ((*created)->state(), mx::RoomState::Joined);
    EXPECT_EQ((*created)->display_name(), "Лобби");
    std::string lobby_id = (*created)->room_id();

    auto by_alias = QCoro::waitFor(bob->join_room_by_id_or_alias("#lobby:" + server_->server_name()));
    ASSERT_TRUE(by_alias) << by_alias.error().display();
    EXPECT_EQ((*by_alias)->room_id(), lobby_id);

    mx::CreateRoomRequest second;
    second.name = "Second";
    second.preset = mx::RoomPreset::PublicChat;
    auto other = QCoro::waitFor(alice->create_room(second));
    ASSERT_TRUE(other);
    // The second argument names servers to join through. A valid name must do no harm; a malformed
    // one is refused further down.
    auto by_id = QCoro::waitFor(bob->join_room_by_id_or_alias((*other)->room_id(), {server_->server_name()}));
    ASSERT_TRUE(by_id) << by_id.error().display();
    EXPECT_TRUE(wait_until([&] { return bob.room(lobby_id) && bob.room(lobby_id)->state() == mx::RoomState::Joined; }));
    // Asks for alice's view of bob's membership. Alice's room and bob's member entry may both be
    // missing for a while, so each is tested before use.
    auto seen = [&](const std::string& room) {
        if (!alice.room(room)) return false;
        auto m = QCoro::waitFor(alice.room(room)->get_member(*bob->user_id()));
        return m && *m && (*m)->membership == mx::Membership::Join;
    };
    EXPECT_TRUE(wait_until([&] { return seen(lobby_id) && seen((*other)->room_id()); }));

    // Unknown rooms are NotFound whichever code the server uses; bad input never leaves.
    auto nowhere = QCoro::waitFor(bob->join_room_by_id_or_alias("#nowhere:" + server_->server_name()));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(mx::kind_of(nowhere.error()), ErrorKind::NotFound);
    // The server is made to answer with a code that says nothing about rooms, so NotFound has to
    // follow from the status 404.
    inject("/_matrix/client/v3/join/", 404, "M_UNKNOWN");
    auto unknown = QCoro::waitFor(bob->join_room_by_id_or_alias("!unknown:" + server_->server_name()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(mx::kind_of(unknown.error()), ErrorKind::NotFound) << unknown.error().display();
    // Four kinds of bad input: no leading sign, a user id, an alias without a server, and nothing
    // at all. The kind Identifier shows that parsing refused them.
    for (std::string bad : {"lobby", "@bob:localhost", "#lobby", ""}) {
        auto r = QCoro::waitFor(bob->join_room_by_id_or_alias(bad));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(mx::kind_of(r.error()), ErrorKind::Identifier) << bad;
    }
    auto bad_via = QCoro::waitFor(bob->join_room_by_id_or_alias(lobby_id, {"bad/server"}));
    EXPECT_FALSE(bad_via);

    // A direct chat: trusted private, encrypted, recorded in m.direct, invite marked direct.
    auto dm = QCoro::waitFor(alice->create_dm(*bob->user_id()));
    ASSERT_TRUE(dm) << dm.error().display();
    std::string dm_id = (*dm)->room_id();
    // The same Room object is expected, not merely an equal id.
    EXPECT_TRUE(wait_until([&] { return alice->get_dm_room(*bob->user_id()) == *dm; }));
    EXPECT_TRUE((*dm)->info()->is_encrypted());
    // Bob has not joined yet, so the mark for a direct chat must come with the invitation itself.
    EXPECT_TRUE(wait_until([&] { return bob.room(dm_id) && bob.room(dm_id)->info()->is_direct; }));
    EXPECT_EQ(bob.room(dm_id)->state(), mx::RoomState::Invited);
    auto direct = QCoro::waitFor(alice->account().fetch_account_data("m.direct"));
    ASSERT_TRUE(direct && *direct);
    // The content maps a user to a list of room ids. Exactly one entry is expected, so the room
    // must not be recorded twice.
    EXPECT_EQ((**direct)[bob->user_id()->str()], json::array({dm_id}));
    EXPECT_FALSE(QCoro::waitFor(alice->create_dm(*alice->user_id())));
}

TEST_F(ClientOps, MembershipChangesAreSeenByTheOther) {
    server_->register_user("alice", kPassword);
    server_->register_user("bob", kPassword);
    Peer alice = login("alice");
    Peer bob = login("bob");
    std::string id = shared_room(alice, bob, "Moderated");
    // This second room is never left. At the end it shows that the restarted client did load its
    // rooms, without which the absence of the first one would prove nothing.
    std::string kept = shared_room(alice, bob, "Kept");
    auto room = alice.room(id);
    auto bob_id = *bob->user_id();
    // Waits for bob's own client to show the state. Each step below depends on the one before it,
    // so the next request is sent only after he has seen the last one.
    auto bob_sees = [&](mx::RoomState s) {
        return wait_until([&] { return bob.room(id) && bob.room(id)->state() == s; });
    };

    ASSERT_TRUE(QCoro::waitFor(room->kick_user(bob_id, std::string("shh"))));
    EXPECT_TRUE(bob_sees(mx::RoomState::Left));
    ASSERT_TRUE(QCoro::waitFor(room->invite_user_by_id(bob_id)));
    EXPECT_TRUE(bob_sees(mx::RoomState::Invited));
    auto details = bob.room(id)->invite_details();
    ASSERT_TRUE(details) << details.error().display();
    EXPECT_EQ(details->inviter_id, alice->user_id()->str());
    ASSERT_TRUE(details->inviter_member);
    EXPECT_EQ(details->inviter_member->display_name, "alice");
    // Alice is joined, not invited, so asking her room for details of an invitation is an error of
    // state.
    EXPECT_EQ(mx::kind_of(room->invite_details().error()), ErrorKind::WrongRoomState);
    ASSERT_TRUE(QCoro::waitFor(bob.room(id)->join()));
    EXPECT_TRUE(bob_sees(mx::RoomState::Joined));
    ASSERT_TRUE(QCoro::waitFor(room->ban_user(bob_id, std::nullopt)));
    EXPECT_TRUE(bob_sees(mx::RoomState::Banned));
    // A ban must hold against a direct join, which goes to the server by id and does not rely on
    // what bob's client thinks.
    auto rejoin = QCoro::waitFor(bob->join_room_by_id_or_alias(id));
    EXPECT_FALSE(rejoin);
    ASSERT_TRUE(QCoro::waitFor(room->unban_user(bob_id)));
    EXPECT_TRUE(bob_sees(mx::RoomState::Left));
    // The room is invite-only: unbanned is not invited.
    EXPECT_FALSE(QCoro::waitFor(bob->join_room_by_id_or_alias(id)));
    ASSERT_TRUE(QCoro::waitFor(room->invite_user_by_id(bob_id)));
    EXPECT_TRUE(bob_sees(mx::RoomState::Invited));
    ASSERT_TRUE(QCoro::waitFor(bob->join_room_by_id_or_alias(id)));
    EXPECT_TRUE(bob_sees(mx::RoomState::Joined));

    // Forgetting needs the room left first; then the room is gone from the client.
    auto early = QCoro::waitFor(bob.room(id)->forget());
    ASSERT_FALSE(early);
    EXPECT_EQ(mx::kind_of(early.error()), ErrorKind::WrongRoomState);
    ASSERT_TRUE(QCoro::waitFor(bob.room(id)->leave()));
    EXPECT_TRUE(bob_sees(mx::RoomState::Left));
    // Bob's leaving is checked on alice's side as well, since her member list hears of it by a
    // sync of its own.
    EXPECT_TRUE(wait_until([&] {
        auto m = QCoro::waitFor(room->get_member(bob_id));
        return m && *m && (*m)->membership == mx::Membership::Leave;
    }));
    // The client drops the room while forgetting it, so a pointer is held here to keep the object
    // alive during the call.
    auto handle = bob.room(id);
    ASSERT_TRUE(QCoro::waitFor(handle->forget()));
    EXPECT_FALSE(bob.room(id));
    // Gone from the store too: a restart from it does not bring the room back.
    auto session = bob->session();
    ASSERT_TRUE(session);
    // Sync and client are ended first, so nothing writes to the store while the test reads it and
    // a second client takes it over.
    EXPECT_TRUE(QCoro::waitFor(bob.sync->stop()));
    QCoro::waitFor(bob->shutdown());
    {
        // Its messages are not kept on disk either.
        auto store = mx::store::StateStore::open(bob.folder, "store passphrase");
        ASSERT_TRUE(store) << store.error().display();
        auto& db = (*store)->database();
        // Rooms are found by a key that the store's cipher makes from the id, so the lookup goes
        // through that same cipher. The passphrase must be the one login() used.
        auto chain = mx::store::load_newest_chain(db, (*store)->cipher(), (*store)->cipher().index_key(id), 1000);
        ASSERT_TRUE(chain);
        EXPECT_TRUE(chain->empty());
        auto cached = mx::store::load_event_cache_rooms(db, (*store)->cipher());
        ASSERT_TRUE(cached);
        EXPECT_FALSE(cached->contains(id));
    }
    mx::ClientBuilder builder;
    builder.homeserver_url(server_->base_url()).sqlite_store(bob.folder, mx::SecretString("store passphrase"));
    auto restarted = QCoro::waitFor(builder.build());
    ASSERT_TRUE(restarted) << restarted.error().display();
    ASSERT_TRUE(QCoro::waitFor((*restarted)->restore_session(*session)));
    // Only the stored state is loaded and no sync is started, so a forgotten room could appear
    // here only if the store still had it.
    ASSERT_TRUE(QCoro::waitFor((*restarted)->load_cached_state()));
    EXPECT_FALSE((*restarted)->get_room(rid(id)));
    EXPECT_TRUE((*restarted)->get_room(rid(kept)));
    QCoro::waitFor((*restarted)->shutdown());
    // The moderator's failures are errors: kicking someone who is not there.
    auto carol = server_->register_user("carol", kPassword);
    EXPECT_FALSE(QCoro::waitFor(room->kick_user(uid(carol.user_id))));
}

TEST_F(ClientOps, KnockingIsSeenAndAnswered) {
    server_->register_user("alice", kPassword);
    server_->register_user("bob", kPassword);
    Peer alice = login("alice");
    Peer bob = login("bob");
    mx::CreateRoomRequest request;
    request.name = "Door";
    // The join rule is part of the creation request, so the room accepts knocks from the start.
    // The empty state key is the one under which a room's join rules are stored.
    request.initial_state.push_back(
        json{{"type", "m.room.join_rules"}, {"state_key", ""}, {"content", {{"join_rule", "knock"}}}});
    auto door = QCoro::waitFor(alice->create_room(request));
    ASSERT_TRUE(door) << door.error().display();
    std::string id = (*door)->room_id();

    auto knocked = QCoro::waitFor(bob->knock(id, std::string("let me in")));
    ASSERT_TRUE(knocked) << knocked.error().display();
    // The client shows the knock at once, without a wait, while alice learns of it by sync.
    EXPECT_EQ((*knocked)->state(), mx::RoomState::Knocked);
    EXPECT_TRUE(wait_until([&] {
        auto m = QCoro::waitFor(alice.room(id)->get_member(*bob->user_id()));
        return m && *m && (*m)->membership == mx::Membership::Knock;
    }));
    // Inviting the one who knocked is how the knock is accepted, and it moves bob's room from
    // knocked to invited.
    ASSERT_TRUE(QCoro::waitFor(alice.room(id)->invite_user_by_id(*bob->user_id())));
    EXPECT_TRUE(wait_until([&] { return bob.room(id)->state() == mx::RoomState::Invited; }));

    mx::CreateRoomRequest closed;
    closed.name = "Closed";
    auto shut = QCoro::waitFor(alice->create_room(closed));
    ASSERT_TRUE(shut);
    // This room was created without a knock rule, so the server refuses with 403, and the refused
    // attempt must leave no room behind in bob's client.
    auto refused = QCoro::waitFor(bob->knock((*shut)->room_id()));
    ASSERT_FALSE(refused);
    ASSERT_NE(mx::http_of(refused.error()), nullptr);
    EXPECT_EQ(mx::http_of(refused.error())->status, 403);
    EXPECT_FALSE(bob.room((*shut)->room_id()));
    auto nowhere = QCoro::waitFor(bob->knock("#nowhere:" + server_->server_name()));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(mx::kind_of(nowhere.error()), ErrorKind::NotFound);
}

TEST_F(ClientOps, TagsPinsPowerLevelsAndRedaction) {
    auto alice_reg = server_->register_user("alice", kPassword);
    server_->register_user("bob", kPassword);
    Peer alice = login("alice");
    Peer bob = login("bob");
    std::string id = shared_room(alice, bob, "Pins");
    auto room = alice.room(id);

    // Tags.
    ASSERT_TRUE(QCoro::waitFor(room->set_tag("m.lowpriority", mx::TagInfo{})));
    // The flag comes from the tag in synced account data, so setting and removing are each
    // followed by a wait.
    EXPECT_TRUE(wait_until([&] { return room->info()->is_low_priority; }));
    ASSERT_TRUE(QCoro::waitFor(room->remove_tag("m.lowpriority")));
    EXPECT_TRUE(wait_until([&] { return !room->info()->is_low_priority; }));

    // Pins: appended in order, repeats and absent unpins send nothing, the other side sees them.
    std::string first = send_text(alice_reg.access_token, id, json{{"msgtype", "m.text"}, {"body", "one"}});
    std::string second = send_text(alice_reg.access_token, id, json{{"msgtype", "m.text"}, {"body", "two"}});
    ASSERT_TRUE(QCoro::waitFor(room->set_pinned(eid(first), true)));
    EXPECT_TRUE(wait_until([&] { return room->pinned_event_ids() == std::vector<std::string>{first}; }));
    ASSERT_TRUE(QCoro::waitFor(room->set_pinned(eid(second), true)));
    EXPECT_TRUE(wait_until([&] { return room->pinned_event_ids() == std::vector<std::string>{first, second}; }));
    // Gives the id of the state event that holds the pins at present, or an empty string if there
    // is none. Every change of state makes a new event, so an equal id before and after means that
    // nothing was sent, which comparing the lists could not show.
    auto pins_event = [&] {
        auto state = QCoro::waitFor(room->fetch_full_state());
        for (const auto& ev : state.value_or(json::array()))
            if (ev.value("type", "") == "m.room.pinned_events") return ev.value("event_id", "");
        return std::string();
    };
    std::string before = pins_event();
    ASSERT_TRUE(QCoro::waitFor(room->set_pinned(eid(first), true)));
    ASSERT_TRUE(QCoro::waitFor(room->set_pinned(eid("$not-pinned:localhost"), false)));
    EXPECT_EQ(pins_event(), before);
    EXPECT_TRUE(wait_until([&] {
        return bob.room(id)->pinned_event_ids() == std::vector<std::string>{first, second};
    }));
    // After this the list holds only `second`, the starting point for the two changes made at
    // once.
    ASSERT_TRUE(QCoro::waitFor(room->set_pinned(eid(first), false)));
    // Two changes at once, before sync brought either: both land.
    auto third = send_text(alice_reg.access_token, id, json{{"msgtype", "m.text"}, {"body", "three"}});
    // QCoro tasks start running when they are called, so both changes are under way before either
    // is awaited. Each rewrites the whole list, and if both started from the same one, the later
    // would wipe out the earlier.
    auto pin_a = room->set_pinned(eid(first), true);
    auto pin_b = room->set_pinned(eid(third), true);
    ASSERT_TRUE(QCoro::waitFor(std::move(pin_a)));
    ASSERT_TRUE(QCoro::waitFor(std::move(pin_b)));
    auto both = QCoro::waitFor(room->load_pinned_events());
    ASSERT_TRUE(both);
    // `first` was unpinned before and comes back at the end, behind `second`, and `third` follows
    // it in the order of the calls.
    EXPECT_EQ(*both, (std::vector<std::string>{second, first, third}));
    ASSERT_TRUE(QCoro::waitFor(room->set_pinned(eid(first), false)));
    ASSERT_TRUE(QCoro::waitFor(room->set_pinned(eid(third), false)));
    auto loaded = QCoro::waitFor(bob.room(id)->load_pinned_events());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, std::vector<std::string>{second});
    // Bob may not change the pins at the default levels.
    EXPECT_TRUE(wait_until([&] { return bob.room(id)->pinned_event_ids() == std::vector<std::string>{second}; }));
    EXPECT_FALSE(QCoro::waitFor(bob.room(id)->set_pinned(eid(first), true)));

    // Power levels: raise Bob, his client sees it, then his pin goes through.
    auto levels = QCoro::waitFor(room->fetch_state_content("m.room.power_levels"));
    ASSERT_TRUE(levels && *levels);
    // State is replaced as a whole, so the fetched content is copied and one entry changed.
    // Sending only bob's entry would drop alice's level and all the others.
    json content = **levels;
    content["users"][bob->user_id()->str()] = 50;
    ASSERT_TRUE(QCoro::waitFor(room->send_state_raw("m.room.power_levels", "", content)));
    // The pin follows only when bob's own client knows his new level, so a check made on his side
    // would not work with the old one.
    EXPECT_TRUE(wait_until([&] { return bob.room(id)->info()->power_levels.user_level(bob->user_id()->str()) == 50; }));
    EXPECT_TRUE(QCoro::waitFor(bob.room(id)->set_pinned(eid(first), true)));

    // Redaction by id.
    auto redaction = QCoro::waitFor(room->redact(eid(second), std::string("oops")));
    ASSERT_TRUE(redaction) << redaction.error().display();
    auto event = server_->request("GET", room_path(id, "/event/" + kivo::test::encode_segment(second)), nullptr,
                                  alice_reg.access_token);
    ASSERT_EQ(event.status, 200);
    // Redacting a message removes its content but keeps the event, so the request still succeeds
    // and the content is empty.
    EXPECT_TRUE(event.body["content"].empty()) << event.raw.toStdString();
    // Avatar of the room: set, seen, removed.
    ASSERT_TRUE(QCoro::waitFor(room->upload_avatar("image/png", png(4, 4))));
    EXPECT_TRUE(wait_until([&] { return bob.room(id)->info()->avatar_url.value_or("") != ""; }));
    ASSERT_TRUE(QCoro::waitFor(room->set_avatar(std::nullopt)));
    // An absent address and an empty one both mean that the room has no avatar.
    EXPECT_TRUE(wait_until([&] { return bob.room(id)->info()->avatar_url.value_or("").empty(); }));
}

// ---------------------------------------------------------------- notifications

TEST_F(ClientOps, NotificationHandlerFiresForMentionsAndNotForMutedRooms) {
    auto alice_reg = server_->register_user("alice", kPassword);
    // Registration made a device of its own, so this token lets bob write from somewhere other
    // than the client under test.
    auto bob_other_device = server_->register_user("bob", kPassword);
    Peer alice = login("alice");
    Peer bob = login("bob");
    std::string loud = shared_room(alice, bob, "Loud");
    std::string muted = shared_room(alice, bob, "Muted");
    ASSERT_TRUE(
        QCoro::waitFor(bob->notification_settings().set_room_notification_mode(muted, mx::RoomNotificationMode::Mute)));
    // The handler judges messages by the settings bob's client has, so the mute must have come
    // back by sync before anything is sent to that room.
    ASSERT_TRUE(wait_until(
        [&] { return bob.room(muted)->info()->user_defined_notification_mode == mx::RoomNotificationMode::Mute; }));

    // Filled together by the handler, so equal positions in the two lists belong to the same call.
    std::vector<mx::Notification> got;
    std::vector<std::shared_ptr<mx::Room>> rooms;
    mx::NotificationHandler handler = [&](mx::Notification n, std::shared_ptr<mx::Room> r) -> QCoro::Task<void> {
        got.push_back(std::move(n));
        rooms.push_back(std::move(r));
        co_return;
    };
    bob->register_notification_handler(std::move(handler));
    // Gives an empty string for a notification that is no timeline event, such as an invite.
    auto event_id_of = [](const mx::Notification& n) {
        const auto* t = std::get_if<mx::TimelineNotification>(&n.kind);
        return t ? t->event.value("event_id", "") : "";
    };
    std::string hush = send_text(alice_reg.access_token, muted,
                                 json{{"msgtype", "m.text"}, {"body", "bob, quiet here"}});
    // Bob's own message from his other device mentions him, and is still no news to him.
    std::string own = send_text(bob_other_device.access_token, loud,
                                json{{"msgtype", "m.text"},
                                     {"body", "bob: note to self"},
                                     {"m.mentions", {{"user_ids", json::array({bob->user_id()->str()})}}}});
    // An ordinary message should notify without a highlight, and the mention after it should do
    // both. The two together show that the levels are told apart.
    std::string plain = send_text(alice_reg.access_token, loud, json{{"msgtype", "m.text"}, {"body", "hello"}});
    std::string mention = send_text(alice_reg.access_token, loud,
                                    json{{"msgtype", "m.text"},
                                         {"body", "bob: look"},
                                         {"m.mentions", {{"user_ids", json::array({bob->user_id()->str()})}}}});
    // The mention is sent last, so its arrival is the sign to look at what came before it. Waiting
    // for the muted message itself would only end in a timeout.
    ASSERT_TRUE(wait_until(
        [&] { return std::any_of(got.begin(), got.end(), [&](const auto& n) { return event_id_of(n) == mention; }); }));
    std::map<std::string, mx::Notification> by_event;
    for (std::size_t i = 0; i < got.size(); ++i) {
        by_event.emplace(event_id_of(got[i]), got[i]);
        ASSERT_TRUE(rooms[i]);
        EXPECT_EQ(rooms[i]->room_id(), got[i].room_id);
    }
    EXPECT_FALSE(by_event.count(hush)) << "muted room notified";
    EXPECT_FALSE(by_event.count(own)) << "own message from another device notified";
    ASSERT_TRUE(by_event.count(plain));
    EXPECT_TRUE(by_event.at(plain).actions.notify);
    EXPECT_FALSE(by_event.at(plain).actions.highlight);
    EXPECT_EQ(by_event.at(plain).room_id, loud);
    EXPECT_TRUE(by_event.at(mention).actions.highlight);

    // An invitation notifies as an invite.
    mx::CreateRoomRequest invite;
    invite.name = "Invite";
    invite.invite.push_back(*bob->user_id());
    auto invited = QCoro::waitFor(alice->create_room(invite));
    ASSERT_TRUE(invited);
    // The room id is compared as well, so that an invitation to some other room cannot end the
    // wait.
    ASSERT_TRUE(wait_until([&] {
        return std::any_of(got.begin(), got.end(), [&](const auto& n) {
            return n.room_id == (*invited)->room_id() && std::holds_alternative<mx::InviteNotification>(n.kind);
        });
    }));
}

}  // namespace
