// Own-account operations: the avatar's re-encoding, and the avatar, profile and devices against
// tools/homeserver (device sign-out with interactive authentication included).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "session/login.h"
#include "session/own_account.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::session;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kPassword = "correct horse";

std::string encode(const QImage& image, const char* format, QImageIOHandler::Transformations t = {}) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setTransformation(t);
    EXPECT_TRUE(writer.write(image));
    return bytes.toStdString();
}

QImage decode(const std::string& bytes) {
    QImage image;
    image.loadFromData(QByteArray::fromStdString(bytes));
    return image;
}

}  // namespace

TEST(Avatar, ReencodingTable) {
    QImage clear(3000, 1500, QImage::Format_ARGB32);
    clear.fill(QColor(10, 200, 30, 120));
    auto png = reencode_avatar(encode(clear, "png"));
    ASSERT_TRUE(png) << png.error().display();
    EXPECT_EQ(png->mime, "image/png");
    EXPECT_EQ(decode(png->bytes).size(), QSize(1024, 512));
    // The shrink keeps a flat colour flat (no ringing at a uniform area) and its transparency.
    EXPECT_NEAR(decode(png->bytes).pixelColor(500, 250).alpha(), 120, 2);
    EXPECT_NEAR(decode(png->bytes).pixelColor(500, 250).green(), 200, 3);

    QImage photo(800, 600, QImage::Format_RGB32);
    photo.fill(Qt::darkBlue);
    auto jpeg = reencode_avatar(encode(photo, "jpeg"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->mime, "image/jpeg");
    EXPECT_EQ(decode(jpeg->bytes).size(), QSize(800, 600));

    auto turned = reencode_avatar(
        encode(QImage(photo.copy(0, 0, 400, 300)), "jpeg", QImageIOHandler::TransformationRotate90));
    ASSERT_TRUE(turned);
    EXPECT_EQ(decode(turned->bytes).size(), QSize(300, 400));

    auto text = reencode_avatar("this is a text file, not a picture");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain().size(), 1u);  // the decoder's message alone

    std::string cut = encode(photo, "png");
    cut.resize(60);  // a valid header, the pixel data cut off
    auto broken = reencode_avatar(cut);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().chain().front(), "Не удалось прочитать изображение");
}

TEST(Avatar, BrowserConfirmationAddress) {
    EXPECT_EQ(sso_fallback_url("https://hs.example.org//", "a b/ü~"),
              "https://hs.example.org/_matrix/client/v3/auth/m.login.sso/fallback/web?session=a%20b%2F%C3%BC~");
}

class OwnAccount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        server_.register_user("alice", kPassword);
    }
    std::shared_ptr<ActiveSession> sign_in() {
        auto dir = dir_.path();
        auto url = server_.base_url_string();
        auto handle = owner_.handle();
        auto task = handle.spawn([=] { return login(handle, dir, url, "alice", mx::SecretString(kPassword), "", {}); });
        auto session = QCoro::waitFor(std::move(task));
        EXPECT_TRUE(session) << session.error().display();
        return session ? *session : nullptr;
    }
    template <class F>
    auto run(F fn) {
        auto task = owner_.handle().spawn(std::move(fn));
        return QCoro::waitFor(std::move(task));
    }

    kivo::RuntimeOwner owner_;
    TestHomeserver server_;
    TempDir dir_;
};

TEST_F(OwnAccount, AvatarUploadAndRemoval) {
    auto session = sign_in();
    ASSERT_TRUE(session);
    QImage picture(64, 64, QImage::Format_RGB32);
    picture.fill(Qt::red);
    const auto handle = owner_.handle();
    auto uploaded = run(
        [handle, c = session->client, bytes = encode(picture, "png")] { return upload_avatar(handle, c, bytes); });
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    ASSERT_TRUE(uploaded->has_value());
    EXPECT_TRUE((*uploaded)->starts_with("mxc://"));
    auto profile = run([c = session->client] { return load_own_profile(c); });
    EXPECT_EQ(profile.avatar_url, **uploaded);

    auto removed = run([handle, c = session->client] { return upload_avatar(handle, c, std::nullopt); });
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_FALSE(removed->has_value());
    EXPECT_FALSE(run([c = session->client] { return load_own_profile(c); }).avatar_url.has_value());

    auto bad = run([handle, c = session->client] { return upload_avatar(handle, c, std::string("not an image")); });
    EXPECT_FALSE(bad);
}

TEST_F(OwnAccount, DevicesThisOneFirstAndSignOutWithThePassword) {
    auto other = server_.login("alice", kPassword);  // an older device, seen later
    auto session = sign_in();
    ASSERT_TRUE(session);
    auto rows = run([c = session->client] { return list_own_devices(c); });
    ASSERT_TRUE(rows) << rows.error().display();
    // Registering made one device, the other login a second, the session a third.
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_TRUE(rows->front().current);
    for (const auto& r : *rows) EXPECT_EQ(r.trust, DeviceTrust::NotChecked);
    const std::string other_id = other.device_id;

    auto first = run([c = session->client, other_id] { return delete_device(c, other_id, device_auth::None{}); });
    ASSERT_TRUE(first) << first.error().display();
    const auto* needs = std::get_if<device_removal::NeedsPassword>(&*first);
    ASSERT_NE(needs, nullptr);
    const auto ui_session = needs->session;

    auto wrong = run([c = session->client, other_id, ui_session] {
        return delete_device(c, other_id, device_auth::Password{mx::SecretString("wrong"), ui_session});
    });
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "Неверный пароль");

    auto done = run([c = session->client, other_id] {
        return delete_device(c, other_id, device_auth::Password{mx::SecretString(kPassword), std::nullopt});
    });
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_TRUE(std::holds_alternative<device_removal::Done>(*done));
    auto after = run([c = session->client] { return list_own_devices(c); });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), 2u);
    for (const auto& r : *after) EXPECT_NE(r.device_id, other_id);
}

TEST_F(OwnAccount, AServerThatOffersOnlyTheBrowserGivesItsAddress) {
    auto session = sign_in();
    ASSERT_TRUE(session);
    const json sso{
        {"path_prefix", "/_matrix/client/v3/delete_devices"},
        {"count", 2},
        {"status", 401},
        {"errcode", "M_FORBIDDEN"},
        {"extra", {{"flows", json::array({{{"stages", json::array({"m.login.sso"})}}})}, {"session", "s 1"}}}};
    ASSERT_EQ(server_.request("POST", "/_test/fail", sso).status, 200);
    auto first = run([c = session->client] { return delete_device(c, "OTHER", device_auth::None{}); });
    ASSERT_TRUE(first) << first.error().display();
    const auto* browser = std::get_if<device_removal::NeedsBrowser>(&*first);
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->session, "s 1");
    EXPECT_TRUE(browser->url.ends_with("/_matrix/client/v3/auth/m.login.sso/fallback/web?session=s%201"))
        << browser->url;
    auto early = run([c = session->client] { return delete_device(c, "OTHER", device_auth::BrowserConfirmed{"s 1"}); });
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "Сервер ещё не получил подтверждение из браузера");
}
