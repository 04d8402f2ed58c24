// The session's media download against tools/homeserver: plain files and thumbnails, encrypted files
// decrypted only when their hash matches, and the media cache drawing from it.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/media.h"
#include "matrix/crypto/attachments.h"
#include "media/session_media.h"
#include "support/qt_wait.h"
#include "support/test_homeserver.h"
#include "support/test_image.h"

using kivo::test::TestHomeserver;
using namespace kivo::media;

namespace {

// Gives each test its own server, store directory and logged-in client, so uploads and sessions
// never carry over between tests.
class SessionMedia : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp early. The test body is then skipped, but TearDown still runs.
    void SetUp() override {
        server_ = std::make_unique<TestHomeserver>();
        ASSERT_TRUE(server_->start()) << server_->error();
        // The account must exist before the login below.
        server_->register_user("alice", "correct horse battery");
        mx::ClientBuilder builder;
        builder.homeserver_url(server_->base_url())
            .sqlite_store(std::filesystem::path(dir_.path().toStdString()) / "s", mx::SecretString("pass"));
        auto client = QCoro::waitFor(builder.build());
        ASSERT_TRUE(client) << client.error().display();
        // Kept before the login, so that TearDown also shuts the client down when the login fails.
        client_ = *client;
        auto session = QCoro::waitFor(client_->login_password("alice", mx::SecretString("correct horse battery"), "t"));
        ASSERT_TRUE(session) << session.error().display();
    }
    void TearDown() override {
        // Null when the server did not start or the client could not be built.
        if (client_) QCoro::waitFor(client_->shutdown());
    }
    // Returns the address of the stored bytes, or an empty string after a recorded failure. It
    // uses EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string upload(const QByteArray& bytes, const char* mime) {
        auto uri = QCoro::waitFor(client_->media().upload(mime, bytes));
        EXPECT_TRUE(uri) << uri.error().display();
        return uri ? uri->str() : std::string();
    }

    // Members are destroyed in reverse order: the client goes first, then the server, and last the
    // directory that holds the client's store.
    QTemporaryDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    std::shared_ptr<mx::Client> client_;
};

}  // namespace

TEST_F(SessionMedia, PlainFilesThumbnailsAndMissingMedia) {
    const QByteArray picture = QByteArray::fromStdString(image_bytes(300, 200, Qt::darkRed));
    const std::string uri = upload(picture, "image/png");
    const MediaLoader load = session_media_loader(client_);
    // Without a thumbnail format the loader returns the uploaded bytes unchanged.
    auto whole = QCoro::waitFor(load(MediaRequest{{uri, std::nullopt}, std::nullopt, true}));
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(*whole, picture.toStdString());
    auto thumb = QCoro::waitFor(load(MediaRequest{{uri, std::nullopt}, ThumbnailFormat{"scale", 64, 64, false}, true}));
    ASSERT_TRUE(thumb) << thumb.error().display();
    QImage small;
    ASSERT_TRUE(small.loadFromData(QByteArray::fromStdString(*thumb)));
    // Only the bound is checked, not the exact size: 300 by 200 scaled to fit 64 would be about 64
    // by 43.
    EXPECT_LE(std::max(small.width(), small.height()), 64);

    // Keeps everything up to the last slash, so the next address is well formed and differs only
    // in its final part.
    const std::string base = uri.substr(0, uri.rfind('/') + 1);
    auto missing = QCoro::waitFor(load(MediaRequest{{base + "nothinghere", std::nullopt}, std::nullopt, true}));
    EXPECT_FALSE(missing);
    // An address of the wrong scheme comes back as a failed result, not as an exception.
    auto bad = QCoro::waitFor(load(MediaRequest{{"https://not-mxc/x", std::nullopt}, std::nullopt, true}));
    EXPECT_FALSE(bad);
}

TEST_F(SessionMedia, EncryptedFilesDecryptOnlyWithTheirHash) {
    const QByteArray picture = QByteArray::fromStdString(image_bytes(120, 90, Qt::darkRed));
    // Encrypting yields the ciphertext to upload and a JSON description of how to decrypt it.
    auto sealed = mx::crypto::encrypt_attachment(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(picture.constData()), picture.size()));
    ASSERT_TRUE(sealed);
    const std::string uri = upload(QByteArray(reinterpret_cast<const char*>(sealed->ciphertext.data()),
                                              static_cast<qsizetype>(sealed->ciphertext.size())),
                                   "application/octet-stream");
    nlohmann::ordered_json file = sealed->file;
    // The address is known only after the upload, so it is added to the description here.
    file["url"] = uri;
    const MediaLoader load = session_media_loader(client_);
    // The description in the request makes the loader decrypt, so the result is compared with the
    // original picture and not with the uploaded bytes.
    auto plain = QCoro::waitFor(load(MediaRequest{{uri, file}, std::nullopt, true}));
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(*plain, picture.toStdString());

    // Another sender's description of the same upload: the hash does not match, nothing is handed out.
    nlohmann::ordered_json forged = file;
    // Address, key and stored bytes remain right, so decryption alone would still work. Only the
    // hash comparison can refuse this request.
    forged["hashes"]["sha256"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_FALSE(QCoro::waitFor(load(MediaRequest{{uri, forged}, std::nullopt, true})));
}

int main(int argc, char** argv) {
    // Must exist before any test runs, because QCoro::waitFor spins a Qt event loop until the task
    // is done.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
