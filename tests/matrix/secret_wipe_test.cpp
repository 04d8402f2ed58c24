// Secrets in request bodies are zeroed before their memory is given back. This binary replaces
// the global operator new/delete so that every block freed on the main thread while a check runs
// is scanned for the secret; it is a binary of its own so no other test runs under that hook.
#include <QCoreApplication>
#include <httplib.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "matrix/client/client_ops.h"
#include "matrix/http/http_client.h"
#include "matrix/http/secret_payload.h"
#include "support/loopback_server.h"

namespace {

// Long enough to live outside any short-string buffer; also checked inside them.
constexpr char kSecret[] = "correct-horse-battery-staple-42";

thread_local const char* t_watched = nullptr;
std::atomic<int> g_unwiped_frees{0};

void scan(void* p) noexcept {
    if (!t_watched || !p) return;
    const std::size_t n = malloc_usable_size(p);
    const std::size_t len = std::strlen(t_watched);
    if (n >= len && memmem(p, n, t_watched, len)) g_unwiped_frees.fetch_add(1);
}

// Scans every block freed on this thread while alive.
class WatchFrees {
public:
    explicit WatchFrees(const char* secret) {
        g_unwiped_frees = 0;
        t_watched = secret;
    }
    ~WatchFrees() { t_watched = nullptr; }
    WatchFrees(const WatchFrees&) = delete;
    WatchFrees& operator=(const WatchFrees&) = delete;
};

}  // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
    scan(p);
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

using mx::http::Endpoint;
using mx::http::HttpClient;
using mx::http::json;
using mx::http::Request;

bool all_zero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(SecretPayload, SendsTheBodysTextAndZeroesEveryCopyInPlace) {
    const json body = {{"type", "m.login.password"}, {"password", kSecret}, {"n", 1}};
    mx::http::SecretPayload payload(body);
    EXPECT_EQ(payload.bytes().toStdString(), body.dump());
    const QByteArray held = payload.bytes();  // as the network layer keeps it
    payload.wipe();
    ASSERT_EQ(held.size(), static_cast<qsizetype>(body.dump().size()));
    EXPECT_TRUE(all_zero(held.constData(), static_cast<std::size_t>(held.size())));
}

TEST(SecretPayload, WipeStringsZeroesEveryStringValueAndKeepsTheShape) {
    json body = {{"auth", {{"password", kSecret}, {"session", "s"}}}, {"list", {"short", 7}}, {"ok", true}};
    std::string& password = body["auth"]["password"].get_ref<std::string&>();
    std::string& in_list = body["list"][0].get_ref<std::string&>();
    const std::size_t password_size = password.size();
    mx::http::wipe_strings(body);
    EXPECT_TRUE(all_zero(password.data(), password_size));
    EXPECT_TRUE(all_zero(in_list.data(), in_list.size()));
    EXPECT_TRUE(body["auth"].contains("password"));
    EXPECT_EQ(body["list"][1], 7);
    EXPECT_EQ(body["ok"], true);
}

class SensitiveBody : public ::testing::Test {
protected:
    void SetUp() override {
        loopback_.start();
        client_ = std::make_unique<HttpClient>(loopback_.url(), mx::http::RequestConfig{});
        client_->set_access_token(mx::SecretString("tok-123"));
    }
    void TearDown() override {
        client_.reset();
        loopback_.stop();
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

    httplib::Server server_;
    std::mutex mutex_;
    std::string received_;  // written on the server's thread, which is not watched
    LoopbackServer loopback_{server_};
    std::unique_ptr<HttpClient> client_;
};

// Whatever the server answers, the password reaches the server, and no block that held it is
// released unwiped, nor does it reach a log line.
TEST_F(SensitiveBody, ThePasswordIsSentThenZeroedAndNeverLogged) {
    auto record = [this](int status, std::string answer) {
        return [this, status, answer](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                received_ = req.body;
            }
            res.status = status;
            if (status == 302) res.set_header("Location", "https://elsewhere.example/");
            res.set_content(answer, "application/json");
        };
    };
    server_.Post("/_matrix/client/v3/login", record(200, R"({"user_id":"@a:x"})"));
    server_.Post("/_matrix/client/v3/refused", record(403, R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})"));
    server_.Post("/_matrix/client/v3/delete_devices", record(401, R"({"flows":[],"session":"S"})"));
    server_.Post("/_matrix/client/v3/moved", record(302, "{}"));

    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    auto log = kivo::log::get("kivo::matrix::http");
    const auto old_level = log->level();
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::trace);

    const std::vector<std::pair<std::string, std::function<Request()>>> cases = {
        {"login",
         [] {
             return Request::post(Endpoint::client_v3({"login"}), {{"type", "m.login.password"}, {"password", kSecret}})
                 .no_auth()
                 .mark_sensitive();
         }},
        {"refused",
         [] {
             return Request::post(Endpoint::client_v3({"refused"}), {{"password", kSecret}}).mark_sensitive();
         }},
        {"interactive auth",
         [] {
             json body = {{"devices", {"D1"}}};
             body["auth"] = mx::auth_json(mx::auth::Password{"@a:x", mx::SecretString(kSecret), std::string("S")});
             return Request::post(Endpoint::client_v3({"delete_devices"}), std::move(body)).mark_sensitive();
         }},
        {"redirect",
         [] {
             return Request::post(Endpoint::client_v3({"moved"}), {{"password", kSecret}}).mark_sensitive();
         }},
    };
    for (const auto& [name, make] : cases) {
        Request request = make();
        {
            WatchFrees watch(kSecret);
            (void)QCoro::waitFor(client_->send_json(std::move(request)));
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_EQ(g_unwiped_frees.load(), 0) << name;
        }
        EXPECT_NE(received().find(kSecret), std::string::npos) << name;
        log->flush();
        EXPECT_EQ(captured.str().find(kSecret), std::string::npos) << name;
    }
    EXPECT_NE(captured.str().find("/_matrix/client/v3/login"), std::string::npos);  // the sink saw the calls
    log->sinks().pop_back();
    log->set_level(old_level);
}

// The hook itself: a secret freed as it is is seen.
TEST(WatchFrees, SeesASecretReleasedUnwiped) {
    WatchFrees watch(kSecret);
    delete new std::string(kSecret);
    EXPECT_EQ(g_unwiped_frees.load(), 1);
}

}  // namespace
