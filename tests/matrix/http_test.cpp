/*
 * Drives the Matrix HTTP client against a local server and checks what it sends, how it sorts
 * failures into kinds and when it tries again. The first tests need no server: they build
 * endpoints and compare the URLs as text. The others share a fixture that starts a loopback
 * server, gives a client a known token and ends that client before the server. A typical test
 * registers handlers, then runs the Qt event loop until the client's coroutine has a value or an
 * error. Handlers run outside the test's thread, so call counters are atomic, and plain strings
 * they fill are read once the answer is in.
 */
#include <QCoreApplication>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/log.h"

#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/http/http_client.h"
#include "support/loopback_server.h"

namespace {

using mx::http::Endpoint;
using mx::http::HttpClient;
using mx::http::Request;

// An id may hold characters that mean something in a URL. Encoding each segment by itself keeps a
// slash or question mark inside the id from starting a new segment or a query.
TEST(Endpoint, EverySegmentStaysOneSegment) {
    struct Case {
        std::string segment;
        std::string encoded;
    };
    // The slash becomes %2F while dots stay as they are, so "/../" turns into "%2F..%2F" and no
    // longer climbs the path. Text outside ASCII is encoded byte by byte from UTF-8: "ü" is C3 BC.
    const std::vector<Case> cases = {
        {"$x/../../account/whoami?", "%24x%2F..%2F..%2Faccount%2Fwhoami%3F"},
        {"!room:example.org", "%21room%3Aexample.org"},
        {"@user:example.org", "%40user%3Aexample.org"},
        {"#alias:example.org", "%23alias%3Aexample.org"},
        {"m.room.name", "m.room.name"},
        {"a b&c=d%", "a%20b%26c%3Dd%25"},
        {"ü", "%C3%BC"},
    };
    for (const auto& c : cases) {
        auto e = Endpoint::client_v3({"rooms", c.segment, "event"});
        EXPECT_EQ(e.path(), "/_matrix/client/v3/rooms/" + c.encoded + "/event") << c.segment;
        // The base has its own path and a trailing slash: the prefix must survive and the join
        // must give one slash, not two. Comparing the encoded form also shows that QUrl left the
        // escapes alone.
        QUrl url = e.url(QUrl("https://hs.example.org/prefix/"));
        EXPECT_EQ(url.toEncoded().toStdString(),
                  "https://hs.example.org/prefix/_matrix/client/v3/rooms/" + c.encoded + "/event")
            << c.segment;
    }
}

// Encoding cannot help here: a dot needs no escape, and URL rules read "%2E" as a dot segment too.
// Such an endpoint is therefore marked invalid instead of being rewritten.
TEST(Endpoint, DotSegmentsMakeTheEndpointInvalid) {
    for (std::string dots : {".", ".."}) {
        EXPECT_FALSE(Endpoint::client_v3({"rooms", dots, "state"}).valid()) << dots;
        mx::http::HttpClient client(QUrl("http://127.0.0.1:1"), mx::http::RequestConfig{});
        // The kind tells where the request stopped. Had it gone as far as connecting to port 1,
        // the error would be a Network one; InvalidState means it was refused before that.
        auto r = QCoro::waitFor(client.send(Request::get(Endpoint::client_v3({"rooms", dots})).no_auth()));
        ASSERT_FALSE(r);
        EXPECT_EQ(mx::kind_of(r.error()), mx::ErrorKind::InvalidState) << dots;
    }
    // Only a segment that is exactly "." or ".." is refused; one that merely begins with dots is
    // an ordinary name.
    EXPECT_TRUE(Endpoint::client_v3({"rooms", "...x", "state", "m.room.name", ""}).valid());
}

// The "&" and "=" inside the value become %26 and %3D, so "t1&dir=f" stays the value of "from" and
// adds no "dir" parameter. The path meant for logs puts "{}" in place of the room id and leaves
// the query out.
TEST(Endpoint, QueryValuesAreEncodedAndLogPathHidesIds) {
    auto e = Endpoint::client_v3({"rooms", "!r:s", "messages"});
    e.query("from", "t1&dir=f").query("filter", R"({"a":1})");
    EXPECT_EQ(e.url(QUrl("https://h")).toEncoded().toStdString(),
              "https://h/_matrix/client/v3/rooms/%21r%3As/messages?from=t1%26dir%3Df&filter=%7B%22a%22%3A1%7D");
    EXPECT_EQ(e.log_path(), "/_matrix/client/v3/rooms/{}/messages");
}

TEST(Transport, HttpsEverywhereHttpOnlyOnLoopback) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.org", true}, {"http://example.org", false}, {"http://127.0.0.1:8008", true},
        {"http://127.8.9.1", true},    {"http://[::1]:80", true},     {"http://localhost:1", true},
        {"http://10.0.0.1", false},    {"ftp://127.0.0.1", false},
    };
    for (const auto& [url, ok] : cases)
        EXPECT_EQ(mx::http::transport_allowed(QUrl(QString::fromStdString(url))), ok) << url;
}

// A local HTTP server whose handlers the test sets.
class StubServer : public ::testing::Test {
protected:
    // The server starts first, and only then is its URL read for the client. The token is a fixed
    // text so that tests can look for it in headers, URLs and logs.
    void SetUp() override {
        port_ = loopback_.start();
        client_ = std::make_unique<HttpClient>(loopback_.url(), mx::http::RequestConfig{});
        client_->set_access_token(mx::SecretString("tok-123"));
    }
    void TearDown() override {
        client_.reset();  // closes keep-alive connections before the server stops
        loopback_.stop();
    }
    // Sends an authenticated GET for one path segment under client v3 and blocks until it is done.
    // waitFor keeps the Qt event loop running meanwhile, which the network code needs to make
    // progress.
    kivo::Result<mx::http::json> get(const std::string& what) {
        return QCoro::waitFor(client_->send_json(Request::get(Endpoint::client_v3({what}))));
    }

    httplib::Server server_;
    // Built from server_, so it must stay declared after it: members are created in this order and
    // destroyed in reverse.
    LoopbackServer loopback_{server_};
    int port_ = 0;
    std::unique_ptr<HttpClient> client_;
};

TEST_F(StubServer, TokenOnlyInHeaderAndJsonParsed) {
    std::string auth, query;
    server_.Get("/_matrix/client/v3/ok", [&](const httplib::Request& req, httplib::Response& res) {
        auth = req.get_header_value("Authorization");
        // The target is the path together with the query string, so the search below would find a
        // token put in either.
        query = req.target;
        res.set_content(R"({"b":1,"a":2})", "application/json");
    });
    auto r = get("ok");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->dump(), R"({"b":1,"a":2})");  // member order kept
    EXPECT_EQ(auth, "Bearer tok-123");
    EXPECT_EQ(query.find("tok-123"), std::string::npos);
}

// A body without a Matrix errcode, such as HTML or nothing, is reported as M_UNKNOWN with its HTTP
// status kept. A 404 gets its own kind but still carries the same HTTP details.
TEST_F(StubServer, ErrorAnswersAreClassified) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        mx::ErrorKind kind;
        std::string errcode;
        // Expected innermost error text; left empty where the wording is not checked.
        std::string leaf;
    };
    const std::vector<Case> cases = {
        {"forbidden", 403, R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})", mx::ErrorKind::Http,
         "M_FORBIDDEN", "Invalid password (M_FORBIDDEN, HTTP 403)"},
        {"missing", 404, R"({"errcode":"M_NOT_FOUND","error":"nope"})", mx::ErrorKind::NotFound, "M_NOT_FOUND",
         "nope (M_NOT_FOUND, HTTP 404)"},
        {"html", 400, "<html>bad</html>", mx::ErrorKind::Http, "M_UNKNOWN", ""},
        {"redirect", 302, "", mx::ErrorKind::Http, "M_UNKNOWN", ""},
    };
    for (const auto& c : cases) {
        // The case is captured by copy because the handler stays registered until the server stops
        // in TearDown, after the local table is gone.
        server_.Get("/_matrix/client/v3/" + c.path, [c](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            // The client has to report the 302 itself. Following the redirect would carry the
            // request to a host the server chose, and the status checked below would no longer be
            // 302.
            if (c.status == 302) res.set_header("Location", "https://evil.example/steal");
            res.set_content(c.body, "application/json");
        });
    }
    for (const auto& c : cases) {
        auto r = get(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(mx::kind_of(r.error()), c.kind) << c.path;
        const mx::HttpFailure* f = mx::http_of(r.error());
        ASSERT_NE(f, nullptr) << c.path;
        EXPECT_EQ(f->status, c.status) << c.path;
        EXPECT_EQ(f->errcode, c.errcode) << c.path;
        if (!c.leaf.empty()) {
            EXPECT_EQ(r.error().cause(), c.leaf) << c.path;
        }
    }
}

TEST_F(StubServer, RateLimitIsWaitedOutThenSucceeds) {
    std::atomic<int> calls{0};
    server_.Get("/_matrix/client/v3/limited", [&](const httplib::Request&, httplib::Response& res) {
        // Calls 0 and 1 are refused with a 50 ms wait and call 2 is answered, so the caller sees
        // one success after three requests.
        if (calls++ < 2) {
            res.status = 429;
            res.set_content(R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow down","retry_after_ms":50})",
                            "application/json");
        } else {
            res.set_content("{}", "application/json");
        }
    });
    auto r = get("limited");
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(calls.load(), 3);
}

// Which answers are tried again, and how often: passing trouble only for idempotent calls, rate
// limits for any call but capped in count.
TEST_F(StubServer, RetriesFollowThePolicy) {
    // Shared with the handler, which runs while the test waits; the status is switched between
    // cases without registering the route again.
    std::atomic<int> calls{0};
    std::atomic<int> status{0};
    auto handler = [&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.status = status.load();
        if (res.status == 429)
            res.set_content(R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow","retry_after_ms":1})", "application/json");
        else res.set_content(R"({"errcode":"M_UNKNOWN","error":"trouble"})", "application/json");
    };
    server_.Get("/_matrix/client/v3/x", handler);
    server_.Post("/_matrix/client/v3/x", handler);
    struct Case {
        const char* name;
        int status;
        mx::http::Method method;
        // Put on the request as it stands, replacing what the request was made with; nullopt means
        // no policy at all.
        std::optional<mx::http::RetryPolicy> policy;
        int calls;
    };
    mx::http::RetryPolicy one_retry = mx::http::RetryPolicy::idempotent();
    // Kept at one so that the two limits can be told apart: 503 gives 1 + 1 = 2 calls, while 429
    // under the same policy gives 1 + 5 = 6. The rate limit count does not depend on this number.
    one_retry.max_transient_retries = 1;
    const std::vector<Case> cases = {
        {"503 on a one-shot POST", 503, mx::http::Method::Post, std::nullopt, 1},
        {"503 on an idempotent call", 503, mx::http::Method::Get, one_retry, 2},
        {"500 is never retried", 500, mx::http::Method::Get, one_retry, 1},
        {"429 on a POST: five more tries, no more", 429, mx::http::Method::Post, std::nullopt, 6},
        {"429 on an idempotent call: five more tries, no more", 429, mx::http::Method::Get, one_retry, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls = 0;
        status = c.status;
        auto request = Request::make(c.method, Endpoint::client_v3({"x"}),
                                     c.method == mx::http::Method::Post
                                         ? std::optional<mx::http::json>(mx::http::json::object())
                                         : std::nullopt);
        request.retry = c.policy;
        auto r = QCoro::waitFor(client_->send_json(std::move(request)));
        ASSERT_FALSE(r);
        // When the tries run out, the caller gets the server's last answer as the error, not a
        // separate "gave up" error.
        EXPECT_EQ(mx::http_of(r.error())->status, c.status);
        EXPECT_EQ(calls.load(), c.calls);
    }
}

// A wait between tries ends at once when the request is cancelled or the client closes.
TEST_F(StubServer, WaitsEndWhenCancelledOrClosed) {
    std::atomic<int> calls{0};
    server_.Get("/_matrix/client/v3/slow", [&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.status = 429;
        res.set_content(R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow","retry_after_ms":60000})", "application/json");
    });
    // Cancelling must come first: it ends one request, while closing ends the shared client for
    // good and would leave the second round nothing to test.
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "cancelled");
        calls = 0;
        auto cancel = std::make_shared<mx::http::CancelHandle>();
        // The task is kept rather than waited for, so the test can act while the request is still
        // under way.
        auto pending = client_->send(Request::get(Endpoint::client_v3({"slow"})).with_cancel(cancel));
        auto asked = std::chrono::steady_clock::now();
        // Until the 429 is in and the client waits.
        auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // The counter goes up before the 429 has travelled back, so a call seen by the server is
        // not enough. The loop goes on until the call has come and 200 ms have passed, handling Qt
        // events so the client can read the answer and begin its wait.
        while (calls.load() == 0 || std::chrono::steady_clock::now() < settle)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (close) client_->close();
        else cancel->cancel();
        auto r = QCoro::waitFor(std::move(pending));
        ASSERT_FALSE(r);
        EXPECT_EQ(mx::kind_of(r.error()), mx::ErrorKind::Cancelled) << r.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));  // not the 60 s asked for
        EXPECT_EQ(calls.load(), 1);
    }
    // A closed client sends nothing more.
    auto after = QCoro::waitFor(client_->send(Request::get(Endpoint::client_v3({"slow"}))));
    ASSERT_FALSE(after);
    EXPECT_EQ(mx::kind_of(after.error()), mx::ErrorKind::Cancelled);
    EXPECT_EQ(calls.load(), 1);
}

// With no refresh token set there is nothing to renew with, so the 401 goes straight to the
// callback. It is called once, with the server's soft_logout flag, and the request is not
// repeated.
TEST_F(StubServer, UnknownTokenEndsTheSessionOnce) {
    int notified = 0;
    bool soft = false;
    client_->on_unknown_token([&](bool s) {
        ++notified;
        soft = s;
    });
    std::atomic<int> calls{0};
    server_.Get("/_matrix/client/v3/whoami", [&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.status = 401;
        res.set_content(R"({"errcode":"M_UNKNOWN_TOKEN","error":"gone","soft_logout":true})", "application/json");
    });
    auto r = get("whoami");
    ASSERT_FALSE(r);
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(soft);
    EXPECT_EQ(calls.load(), 1);
}

// In the good round "stale" gets a 401, the refresh yields "fresh", and the repeated request
// succeeds without the caller noticing. In the bad round the refresh gets a 401 too; that must not
// start another refresh, but end the session once and fail the call.
TEST_F(StubServer, ExpiredTokenIsRenewedOnceWithTheRefreshToken) {
    std::atomic<bool> refresh_works{true};
    std::atomic<int> refreshes{0};
    std::string refresh_body;
    server_.Get("/_matrix/client/v3/me", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") == "Bearer fresh") return res.set_content("{}", "application/json");
        res.status = 401;
        res.set_content(R"({"errcode":"M_UNKNOWN_TOKEN","error":"expired","soft_logout":true})", "application/json");
    });
    server_.Post("/_matrix/client/v3/refresh", [&](const httplib::Request& req, httplib::Response& res) {
        ++refreshes;
        refresh_body = req.body;
        if (refresh_works)
            return res.set_content(R"({"access_token":"fresh","refresh_token":"r2"})", "application/json");
        res.status = 401;
        res.set_content(R"({"errcode":"M_UNKNOWN_TOKEN","error":"no"})", "application/json");
    });
    for (bool works : {true, false}) {
        refresh_works = works;
        refreshes = 0;
        // Both tokens are put back each round, since the successful round leaves the client
        // holding "fresh" and "r2".
        client_->set_access_token(mx::SecretString("stale"));
        client_->set_refresh_token(mx::SecretString("r1"));
        std::string saved_access, saved_refresh;
        // The callbacks are set anew each round because they write to locals of that round. This
        // one hands over the new pair for saving and is not called when the refresh fails, so the
        // saved strings then stay empty.
        client_->on_tokens_refreshed([&](const mx::SecretString& a, const std::optional<mx::SecretString>& r) {
            saved_access = std::string(a.view());
            saved_refresh = r ? std::string(r->view()) : "";
        });
        int logged_out = 0;
        client_->on_unknown_token([&](bool) { ++logged_out; });

        auto r = get("me");
        EXPECT_EQ(refreshes.load(), 1) << works;
        EXPECT_EQ(nlohmann::json::parse(refresh_body)["refresh_token"], "r1") << works;
        EXPECT_EQ(bool(r), works);
        EXPECT_EQ(logged_out, works ? 0 : 1);
        EXPECT_EQ(saved_access, works ? "fresh" : "");
        EXPECT_EQ(saved_refresh, works ? "r2" : "");
    }
}

TEST_F(StubServer, RefusedConnectionIsTransientNetworkError) {
    // Nothing normally listens on port 1, so the connection is refused and there is no HTTP answer
    // to classify. The error must be a Network one that also counts as transient.
    HttpClient nowhere(QUrl("http://127.0.0.1:1"), mx::http::RequestConfig{});
    auto r = QCoro::waitFor(nowhere.send_json(Request::get(Endpoint::client_v3({"x"})).no_auth().with_retry({})));
    ASSERT_FALSE(r);
    EXPECT_EQ(mx::kind_of(r.error()), mx::ErrorKind::Network);
    EXPECT_TRUE(mx::is_transient(r.error()));
}

// A caller may end the client the moment a request fails, from the coroutine the failure resumed.
// Qt is not done with the reply at that point (a transfer timeout aborts it and goes on using it),
// so nothing of that reply may be freed under Qt's feet.
TEST_F(StubServer, ClientEndedRightAfterAFailureLeavesNothingBehind) {
    // Sleeps 200 ms against a client timeout of 30 ms, so the timeout comes first. It captures
    // nothing, as it may still be running when the client that asked is gone.
    server_.Get("/_matrix/client/v3/stall", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        res.set_content("{}", "application/json");
    });
    // The refusal gets a timeout it cannot reach: on a loaded machine a short one could end the
    // request first, and the failure would not be the one under test.
    struct Case {
        const char* name;
        QUrl base;
        std::chrono::milliseconds timeout;
        mx::ErrorKind kind;
    };
    const Case cases[] = {
        {"transfer timeout", QUrl(QString("http://127.0.0.1:%1").arg(port_)), std::chrono::milliseconds(30),
         mx::ErrorKind::Timeout},
        {"refused connection", QUrl("http://127.0.0.1:1"), std::chrono::milliseconds(30000), mx::ErrorKind::Network},
    };
    // Takes its arguments by value: they then live in the coroutine's own frame and stay valid
    // across the wait.
    auto fail_then_end = [](QUrl base, std::chrono::milliseconds timeout,
                            Request request) -> QCoro::Task<kivo::Result<mx::http::Response>> {
        auto client = std::make_unique<HttpClient>(std::move(base), mx::http::RequestConfig{.timeout = timeout});
        auto r = co_await client->send(std::move(request));
        // Runs as part of the resumption the failure caused, so the client is destroyed while the
        // code that reported the failure may still be further up the call stack. Moving this to a
        // later turn of the event loop would no longer test that.
        client.reset();
        co_return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Use of freed memory does not show on each run, so the same end is repeated 20 times per
        // case.
        for (int round = 0; round < 20; ++round) {
            auto r = QCoro::waitFor(fail_then_end(
                c.base, c.timeout, Request::get(Endpoint::client_v3({"stall"})).no_auth().with_retry({})));
            ASSERT_FALSE(r);
            EXPECT_EQ(mx::kind_of(r.error()), c.kind) << r.error().display();
            // Whatever Qt still had queued for the reply is delivered here.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
}

// Passwords and tokens reach neither the log (even at trace level) nor error texts, whatever the
// server answers.
TEST_F(StubServer, SecretsNeverReachLogsOrErrors) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    auto log = kivo::log::get("kivo::matrix::http");
    const auto old_level = log->level();
    // The sink joins those the logger already has, and trace level lets even the most detailed
    // messages through to it.
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::trace);

    server_.Post("/_matrix/client/v3/login", [](const httplib::Request&, httplib::Response& res) {
        res.status = 403;
        res.set_content(R"({"errcode":"M_FORBIDDEN","error":"Invalid password"})", "application/json");
    });
    server_.Get("/_matrix/client/v3/moved", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "https://evil.example/login");
    });
    server_.Get("/_matrix/client/v3/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"errcode":"M_UNKNOWN_TOKEN","error":"gone","soft_logout":true})", "application/json");
    });
    server_.Post("/_matrix/client/v3/refresh", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content(R"({"errcode":"M_UNKNOWN_TOKEN","error":"no"})", "application/json");
    });
    // Makes the 401 case go through the refresh call as well, so the refresh token is really sent
    // and could turn up in a log or an error.
    client_->set_refresh_token(mx::SecretString("refresh-secret"));

    // Each entry builds its request when its turn comes, as sending takes the request over.
    const std::vector<std::pair<std::string, std::function<Request()>>> cases = {
        {"refused password login",
         [] {
             return Request::post(Endpoint::client_v3({"login"}),
                                  {{"type", "m.login.password"}, {"password", "hunter2-secret"}})
                 .no_auth()
                 .mark_sensitive();
         }},
        {"redirect", [] { return Request::get(Endpoint::client_v3({"moved"})); }},
        {"revoked token, refresh refused", [] { return Request::get(Endpoint::client_v3({"gone"})); }},
    };
    for (const auto& [name, make] : cases) {
        auto r = QCoro::waitFor(client_->send_json(make()));
        ASSERT_FALSE(r) << name;
        spdlog::default_logger()->flush();
        log->flush();
        // All three secrets are looked for after each case. The captured text keeps growing, so a
        // late message from an earlier case is still caught.
        for (const char* secret : {"tok-123", "hunter2-secret", "refresh-secret"}) {
            EXPECT_EQ(r.error().display().find(secret), std::string::npos) << name << ": " << secret;
            EXPECT_EQ(captured.str().find(secret), std::string::npos) << name << ": " << secret;
        }
    }
    EXPECT_NE(captured.str().find("/_matrix/client/v3/login"), std::string::npos);  // the sink did see the calls
    // The logger lives on after this test while the sink writes to a local stream, so it has to
    // come off before that stream is destroyed. It was added last, which is why removing the last
    // one is right.
    log->sinks().pop_back();
    log->set_level(old_level);
}

// Answers are capped in nesting and size before anything reads them.
TEST_F(StubServer, OversizedOrDeeplyNestedAnswersAreRefused) {
    // Gives arrays inside one another: nested(3) is "[[[]]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        std::string path;
        std::string body;
        std::size_t max_bytes;
        std::optional<mx::ErrorKind> kind;  // nullopt: accepted
    };
    // Depth is tested right at the limit: 64 passes, 65 does not. For size, leading spaces are
    // valid JSON, so only the length can be the reason to refuse: 1000 + 2 bytes fit in 1024, 2000
    // + 2 do not.
    const std::vector<Case> cases = {
        {"depth64", nested(64), 1u << 20, std::nullopt},
        {"depth65", nested(65), 1u << 20, mx::ErrorKind::Json},
        {"depth100000", nested(100000), 1u << 20, mx::ErrorKind::Json},
        {"fits", std::string(1000, ' ') + "{}", 1024, std::nullopt},
        {"toolarge", std::string(2000, ' ') + "{}", 1024, mx::ErrorKind::Json},
        // Sent in chunks, so no length tells the client in advance.
        {"chunked-fits", std::string(1000, ' ') + "{}", 1024, std::nullopt},
        {"chunked-toolarge", std::string(4u << 20, ' ') + "{}", 1024, mx::ErrorKind::Json},
    };
    for (const auto& c : cases)
        server_.Get("/_matrix/client/v3/" + c.path, [c](const httplib::Request&, httplib::Response& res) {
            if (!c.path.starts_with("chunked")) return res.set_content(c.body, "application/json");
            res.set_chunked_content_provider("application/json",
                                             [body = c.body](size_t offset, httplib::DataSink& sink) {
                                                 // Called again with a growing offset until the whole
                                                 // body is sent; done() then writes the closing
                                                 // chunk. Pieces are at most 64 KiB, so the 4 MiB
                                                 // body takes many writes and the client has to count
                                                 // bytes as they arrive.
                                                 if (offset >= body.size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const auto n = std::min<std::size_t>(64 * 1024, body.size() - offset);
                                                 return sink.write(body.data() + offset, n);
                                             });
        });
    for (const auto& c : cases) {
        auto r = QCoro::waitFor(client_->send_json(
            Request::get(Endpoint::client_v3({c.path})).with_max_response(c.max_bytes).with_retry({})));
        // Success is expected exactly when the case names no error kind.
        ASSERT_EQ(r.has_value(), !c.kind) << c.path << (r ? "" : ": " + r.error().display());
        if (c.kind) {
            EXPECT_EQ(mx::kind_of(r.error()), *c.kind) << c.path << ": " << r.error().display();
        }
    }
}

// However large an answer may be as text, what parsing one may build is bounded: 60 MiB of
// events, well within what the text's multiple would let through, is refused with the parse's
// error, and the same events at a tenth of the size are read.
TEST_F(StubServer, OneAnswerParsesWithinAFixedBound) {
    // Adds whole events until the text reaches the wanted size, so it runs over by less than one
    // event. The last event's comma is then overwritten with the closing bracket.
    auto events = [](std::size_t bytes) {
        std::string out = R"({"chunk":[)";
        for (int i = 0; out.size() < bytes; ++i)
            out += R"({"type":"m.room.message","sender":"@alice:example.org","event_id":"$)" + std::to_string(i) +
                   R"(","origin_server_ts":1700000000000,"content":{"msgtype":"m.text","body":"привет"}},)";
        out.back() = ']';
        return out + "}";
    };
    const std::string large = events(60u << 20);
    // Two limits exist, one fixed and one that grows with the text. This makes sure the fixed one
    // is the lower for the large answer, so it is the one that refuses.
    ASSERT_LT(mx::kParsedBytesCeiling, large.size() * mx::kParsedBytesPerTextByte);
    const std::string small = events(6u << 20);
    // Sent from the one copy, uncompressed: the test is about the client, not the server.
    auto serve = [&](const std::string& path, const std::string& text) {
        server_.Get("/_matrix/client/v3/" + path, [&text](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(
                text.size(), "application/json", [&text](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Hands over at most 1 MiB per call; the server asks again from the new offset
                    // until the announced length is sent.
                    return sink.write(text.data() + offset, std::min<std::size_t>(length, 1u << 20));
                });
        });
    };
    serve("large", large);
    serve("small", small);
    // The handlers refer to the two texts above by reference. Declared after them, this is
    // destroyed first and stops the server while they still exist, also when an ASSERT leaves the
    // test early.
    LoopbackServer::StopOnExit stop(loopback_);

    auto refused = get("large");
    ASSERT_FALSE(refused);
    EXPECT_EQ(mx::kind_of(refused.error()), mx::ErrorKind::Json);
    // The number in the message shows which limit was hit: the fixed ceiling, not the one that
    // depends on the text's length.
    EXPECT_NE(refused.error().display().find("too large once parsed (over " + std::to_string(mx::kParsedBytesCeiling) +
                                             " bytes)"),
              std::string::npos)
        << refused.error().display();
    auto read = get("small");
    ASSERT_TRUE(read) << read.error().display();
    // An event is about 160 bytes, so 6 MiB hold nearly 39,000 of them; the bound only has to show
    // that the list was really read.
    EXPECT_GT((*read)["chunk"].size(), 10000u);
}

// An answer with nothing in it is a cut connection, never an empty success: every Matrix JSON
// answer holds at least "{}".
TEST_F(StubServer, EmptyAnswersAreIncompleteNotSuccess) {
    server_.Post("/_matrix/client/v3/empty",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("", "application/json"); });
    server_.Post("/_matrix/client/v3/cut", [](const httplib::Request&, httplib::Response& res) {
        // Returning false at once breaks the answer off after its headers, without the chunk that
        // marks a proper end. The route above instead ends properly with a length of zero; both
        // must give the same kind of error.
        res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
    });
    server_.Post("/_matrix/client/v3/done",
                 [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    for (const std::string path : {"empty", "cut"}) {
        auto r = QCoro::waitFor(
            client_->send_json(Request::post(Endpoint::client_v3({path}), mx::http::json::object())));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(mx::kind_of(r.error()), mx::ErrorKind::Network) << path << ": " << r.error().display();
    }
    // The counterpart: the same kind of POST succeeds once the body is "{}", so the failures above
    // come from the missing body alone.
    auto done = QCoro::waitFor(
        client_->send_json(Request::post(Endpoint::client_v3({"done"}), mx::http::json::object())));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(*done, mx::http::json::object());
}

}  // namespace
