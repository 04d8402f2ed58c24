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

// Writes the picture into memory with the named Qt image plugin. For JPEG the transformation is
// stored as orientation metadata beside the unturned pixels, the way a camera marks a picture
// taken sideways.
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
    // The long side is brought down to 1024 and the short one follows the ratio: 1500 * 1024 /
    // 3000 = 512.
    EXPECT_EQ(decode(png->bytes).size(), QSize(1024, 512));
    // The shrink keeps a flat colour flat (no ringing at a uniform area) and its transparency.
    EXPECT_NEAR(decode(png->bytes).pixelColor(500, 250).alpha(), 120, 2);
    // Premultiplied by alpha 120, green 200 would be held as 94, and one unit there is worth 255 /
    // 120, about 2.1, after dividing back. The tolerance of 3 therefore allows for one unit of
    // rounding.
    EXPECT_NEAR(decode(png->bytes).pixelColor(500, 250).green(), 200, 3);

    QImage photo(800, 600, QImage::Format_RGB32);
    photo.fill(Qt::darkBlue);
    auto jpeg = reencode_avatar(encode(photo, "jpeg"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->mime, "image/jpeg");
    EXPECT_EQ(decode(jpeg->bytes).size(), QSize(800, 600));

    // The pixels are 400 by 300 with a quarter turn noted beside them; 300 by 400 at the end shows
    // that the turn survives the re-encoding instead of being dropped with the metadata.
    auto turned = reencode_avatar(
        encode(QImage(photo.copy(0, 0, 400, 300)), "jpeg", QImageIOHandler::TransformationRotate90));
    ASSERT_TRUE(turned);
    EXPECT_EQ(decode(turned->bytes).size(), QSize(300, 400));

    auto text = reencode_avatar("this is a text file, not a picture");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().chain().size(), 1u);  // the decoder's message alone

    // The PNG signature takes 8 bytes and the IHDR chunk 25, so the first 33 of the 60 bytes kept
    // describe the picture completely. The format is recognised and the failure comes when the
    // pixels are read, a different path from the text above.
    std::string cut = encode(photo, "png");
    cut.resize(60);  // a valid header, the pixel data cut off
    auto broken = reencode_avatar(cut);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().chain().front(), "Не удалось прочитать изображение");
}

TEST(Avatar, BrowserConfirmationAddress) {
    // Both trailing slashes of the base go, or the path would start with "///". The session is
    // percent-encoded as UTF-8: the space gives %20, the slash %2F, "ü" its two bytes %C3%BC,
    // while "~" is unreserved and stays.
    EXPECT_EQ(sso_fallback_url("https://hs.example.org//", "a b/ü~"),
              "https://hs.example.org/_matrix/client/v3/auth/m.login.sso/fallback/web?session=a%20b%2F%C3%BC~");
}

// Google Test builds a new fixture for each test, so each starts with its own server holding one
// user and its own data folder. Tests sign in first and then send the account calls through run.
class OwnAccount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.error();
        server_.register_user("alice", kPassword);
    }
    // Signs alice in and waits for the result. A failure is recorded here and comes back as a null
    // pointer, so callers assert on it before using the session.
    std::shared_ptr<ActiveSession> sign_in() {
        auto dir = dir_.path();
        auto url = server_.base_url_string();
        auto handle = owner_.handle();
        auto task = handle.spawn([=] { return login(handle, dir, url, "alice", mx::SecretString(kPassword), "", {}); });
        auto session = QCoro::waitFor(std::move(task));
        EXPECT_TRUE(session) << session.error().display();
        return session ? *session : nullptr;
    }
    // Runs fn as a job on the runtime and waits in a nested Qt event loop, so signals and timers
    // of the test thread are still served meanwhile. The value is whatever the job yields, often a
    // Result.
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
    // Two layers: the Result says whether the call worked, the optional inside says whether there
    // is an avatar afterwards.
    ASSERT_TRUE(uploaded->has_value());
    EXPECT_TRUE((*uploaded)->starts_with("mxc://"));
    auto profile = run([c = session->client] { return load_own_profile(c); });
    EXPECT_EQ(profile.avatar_url, **uploaded);

    // No bytes means removal. That is a success with an empty optional, unlike the unreadable
    // bytes below, which fail the whole call.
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

    // Asking without any proof is the first step: the server's demand for a confirmation comes
    // back as a successful result that names what is needed, and nothing is deleted yet.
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

    // The session id is left out here: delete_device must reach the end with the password alone,
    // without an id from an earlier answer.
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
    // The rule answers two requests, one for each delete_device call below. The flows offer single
    // sign-on alone, and the id "s 1" has a space so that its encoding shows in the address as
    // s%201.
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
    // The same 401 after the user says the page is confirmed is not a new request to open it but
    // an error: the server has not seen the confirmation.
    auto early = run([c = session->client] { return delete_device(c, "OTHER", device_auth::BrowserConfirmed{"s 1"}); });
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), "Сервер ещё не получил подтверждение из браузера");
}

TEST(Avatar, TheConfirmationPageOpensOnlyOverHttpsOnTheHomeserversHost) {
    struct Case {
        const char* url;
        const char* homeserver;
        bool open;
    };
    // Scheme, host and port must match an https homeserver. "HS" equals "hs" and :443 is what
    // https uses anyway, so the second address opens; 8448 is another port. Plain http is refused
    // even when the homeserver itself uses it, and so are a user name in the address and an empty
    // value on either side.
    const Case cases[] = {
        {"https://hs.example.org/_matrix/client/v3/auth/m.login.sso/fallback/web?session=a", "https://hs.example.org",
         true},
        {"https://HS.example.org:443/x", "https://hs.example.org/", true},
        {"http://hs.example.org/x", "http://hs.example.org", false},
        {"https://evil.example.org/x", "https://hs.example.org", false},
        {"https://hs.example.org:8448/x", "https://hs.example.org", false},
        {"https://user@hs.example.org/x", "https://hs.example.org", false},
        {"javascript:alert(1)", "https://hs.example.org", false},
        {"", "https://hs.example.org", false},
        {"https://hs.example.org/x", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_open_fallback(c.url, c.homeserver), c.open) << c.url << " " << c.homeserver;
}

// The server's flows, each step the user takes, and how the sign-out ends. "page" confirms the
// single sign-on page as a browser would.
TEST_F(OwnAccount, SigningOutFollowsTheServersFlowsStageByStage) {
    // steps and outcomes run side by side: outcomes[i] is what steps[i] must give. A "page" step
    // has an empty outcome that is not compared.
    struct Case {
        const char* what;
        json flows;
        std::vector<std::string> steps;     // "none", "password", "wrong", "page", "browser"
        std::vector<std::string> outcomes;  // "password", "browser", "done" or an error text
    };
    // Each inner list is one flow whose stages must all be done, and the outer list holds
    // alternatives. A flow counts only if the client can do all its stages, so recaptcha with
    // password is refused as a whole, while a recaptcha flow beside a single sign-on flow is
    // passed over.
    const std::vector<Case> cases = {
        {"password then single sign-on",
         json::array({json::array({"m.login.password", "m.login.sso"})}),
         {"none", "password", "browser", "page", "browser"},
         {"password", "browser", "Сервер ещё не получил подтверждение из браузера", "", "done"}},
        {"single sign-on only",
         json::array({json::array({"m.login.sso"})}),
         {"none", "page", "browser"},
         {"browser", "", "done"}},
        {"the password flow wins over single sign-on",
         json::array({json::array({"m.login.sso"}), json::array({"m.login.password"})}),
         {"none", "wrong", "password"},
         {"password", "Неверный пароль", "done"}},
        {"a dummy stage is done without asking", json::array({json::array({"m.login.dummy"})}), {"none"}, {"done"}},
        {"a stage Kivo cannot do is skipped",
         json::array({json::array({"m.login.recaptcha"}), json::array({"m.login.sso"})}),
         {"none"},
         {"browser"}},
        {"nothing Kivo can do",
         json::array({json::array({"m.login.recaptcha", "m.login.password"})}),
         {"none"},
         {"Сервер не предлагает способа подтвердить выход, который умеет Kivo"}},
    };
    auto session = sign_in();
    ASSERT_TRUE(session);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case, since a case that ends in "done" has removed its own. The
        // account session is shared by all of them.
        const auto other = server_.login("alice", kPassword);
        ASSERT_EQ(server_.request("POST", "/_test/flags", {{"uia_flows", c.flows}}).status, 200);
        std::optional<std::string> ui_session;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const std::string& step = c.steps[i];
            SCOPED_TRACE(step);
            if (step == "page") {
                ASSERT_TRUE(ui_session);
                auto page = server_.request_raw("POST", "/_matrix/client/v3/auth/m.login.sso/fallback/web",
                                                QByteArray("session=") + QByteArray::fromStdString(*ui_session),
                                                "application/x-www-form-urlencoded");
                EXPECT_EQ(page.status, 200);
                continue;
            }
            DeviceAuth auth = device_auth::None{};
            if (step == "password" || step == "wrong") {
                auth = device_auth::Password{mx::SecretString(step == "wrong" ? "nope" : kPassword), ui_session};
            } else if (step == "browser") {
                auth = device_auth::BrowserConfirmed{ui_session.value_or("")};
            }
            auto out = run([c = session->client, id = other.device_id, auth] { return delete_device(c, id, auth); });
            const std::string& want = c.outcomes[i];
            if (!out) {
                EXPECT_EQ(out.error().display(), want);
            } else if (const auto* p = std::get_if<device_removal::NeedsPassword>(&*out)) {
                EXPECT_EQ("password", want);
                ui_session = p->session;
            } else if (const auto* b = std::get_if<device_removal::NeedsBrowser>(&*out)) {
                EXPECT_EQ("browser", want);
                EXPECT_EQ(b->url, sso_fallback_url(server_.base_url_string(), b->session));
                ui_session = b->session;
            } else {
                EXPECT_EQ("done", want);
            }
        }
        // The other device's own token is the proof: after "done" the server refuses it with 401,
        // in the cases that stop earlier it still answers 200.
        const auto who = server_.request("GET", "/_matrix/client/v3/account/whoami", nullptr, other.access_token);
        EXPECT_EQ(who.status, c.outcomes.back() == "done" ? 401 : 200);
    }
}
