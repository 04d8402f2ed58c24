// Readers of the everyday operations' answers, fed hostile JSON, and the streaming download
// against a small local server that misbehaves.
#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "matrix/client/client_ops.h"
#include "matrix/client/media.h"
#include "matrix/core/error.h"
#include "matrix/http/http_client.h"
#include "support/loopback_server.h"

namespace mx {
namespace {

// The lambdas reduce six parsers to accepted or not, so one table covers them all. An empty list
// or an unset field in place of an error would count as accepted and fail the case.
TEST(ClientOpsParsers, HostileAnswersAreErrorsNeverDefaults) {
    struct Case {
        const char* what;
        json body;
        std::function<bool(const json&)> ok;
    };
    auto dir = [](const json& b) { return parse_user_directory(b).has_value(); };
    auto dev = [](const json& b) { return parse_devices(b).has_value(); };
    auto room = [](const json& b) { return parse_room_id_answer(b).has_value(); };
    auto upload = [](const json& b) { return parse_upload_response(b).has_value(); };
    auto config = [](const json& b) { return parse_media_config(b).has_value(); };
    auto pins = [](const json& b) { return pinned_ids_from_content(b).has_value(); };
    // A brace pair that starts with a string becomes an object member, so {{"devices", "d1"}} is
    // {"devices":"d1"}. The empty object has to be spelled json::object(), because {} would give
    // null.
    const std::vector<Case> refused = {
        {"directory: no results", json::object(), dir},
        {"directory: results an object", {{"results", json::object()}}, dir},
        {"directory: limited a string", {{"results", json::array()}, {"limited", "yes"}}, dir},
        {"directory: not an object", json::array(), dir},
        {"devices: missing", json::object(), dev},
        {"devices: a string", {{"devices", "d1"}}, dev},
        {"room id: missing", json::object(), room},
        {"room id: a number", {{"room_id", 7}}, room},
        {"room id: not an id", {{"room_id", "room"}}, room},
        {"upload: missing", json::object(), upload},
        {"upload: a number", {{"content_uri", 1}}, upload},
        {"upload: not mxc", {{"content_uri", "https://example.org/x"}}, upload},
        {"upload: path in media id", {{"content_uri", "mxc://example.org/../x"}}, upload},
        {"config: not an object", json::array(), config},
        {"config: size a string", {{"m.upload.size", "50"}}, config},
        {"config: size negative", {{"m.upload.size", -1}}, config},
        {"config: size a fraction", {{"m.upload.size", 1.5}}, config},
        {"pins: not an object", json::array(), pins},
        {"pins: pinned a string", {{"pinned", "$a"}}, pins},
    };
    // EXPECT lets the remaining cases run after a failure, and the label tells which one it was.
    for (const auto& c : refused) EXPECT_FALSE(c.ok(c.body)) << c.what;
}

TEST(ClientOpsParsers, GoodAnswersKeepWhatIsUsableAndDropBadEntries) {
    auto dir = parse_user_directory(json::parse(R"({"limited": true, "results": [
        {"user_id": "@a:x", "display_name": "A", "avatar_url": "mxc://x/a"},
        {"user_id": 5}, {"display_name": "no id"}, "junk", {"user_id": "not-a-user"},
        {"user_id": "@b:x", "display_name": 12, "avatar_url": null}]})"));
    ASSERT_TRUE(dir);
    EXPECT_TRUE(dir->limited);
    // Of six entries only @a:x and @b:x have a usable user_id. The number, the missing id, the
    // bare string and the malformed id cost just their own entry, not the whole answer.
    ASSERT_EQ(dir->results.size(), 2u);
    EXPECT_EQ(dir->results[0].display_name, "A");
    EXPECT_EQ(dir->results[1].user_id, "@b:x");
    // A wrong type in an optional field drops that field alone: the 12 and the null end up unset,
    // while the user stays in the list.
    EXPECT_FALSE(dir->results[1].display_name);
    EXPECT_FALSE(dir->results[1].avatar_url);

    auto devices = parse_devices(json::parse(R"({"devices": [
        {"device_id": "D1", "display_name": "Laptop", "last_seen_ip": "127.0.0.1", "last_seen_ts": 1700000000000},
        {"device_id": ""}, {"device_id": 3}, [], {"device_id": "D2", "last_seen_ts": "yesterday"}]})"));
    ASSERT_TRUE(devices);
    // Five entries go in; those with an empty id, a numeric id and an array in place of an object
    // are dropped.
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].last_seen_ts, 1700000000000);
    EXPECT_EQ((*devices)[1].device_id, "D2");
    // The unreadable time is unset, not 0, which would read as a real date in 1970.
    EXPECT_FALSE((*devices)[1].last_seen_ts);

    auto pins = pinned_ids_from_content(json::parse(R"({"pinned": ["$a", 4, "b", null, "$c"]})"));
    ASSERT_TRUE(pins);
    // Event ids begin with $, so "b" goes the same way as the number and the null. The order of
    // the others is kept.
    EXPECT_EQ(*pins, (std::vector<std::string>{"$a", "$c"}));
    // A missing list means nothing is pinned and is a success, whereas a pinned member of the
    // wrong type is refused in the test above.
    EXPECT_TRUE(pinned_ids_from_content(json::object())->empty());

    auto config = parse_media_config(json::parse(R"({"m.upload.size": 52428800})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->upload_size, 52428800);
    // A server may announce no limit. That has to stay distinct from a limit of zero, so the field
    // is unset.
    EXPECT_FALSE(parse_media_config(json::object())->upload_size);
}

// The comparison is on exact text, so member order counts: type comes before identifier, which a
// JSON type that sorts its keys would not give.
TEST(ClientOpsWriters, AuthDataAndFallbackUrl) {
    EXPECT_EQ(
        auth_json(auth::Password{"@a:x", SecretString("pw"), std::string("S")}).dump(),
        R"({"type":"m.login.password","identifier":{"type":"m.id.user","user":"@a:x"},"password":"pw","session":"S"})");
    // After the web fallback the client sends the session alone, without a type, to say the stage
    // was done elsewhere.
    EXPECT_EQ(auth_json(auth::FallbackAcknowledgement{"S"}).dump(), R"({"session":"S"})");
    // The base path is kept and its closing slash is not doubled. The session must be escaped in
    // full, since a bare & would end the value early: "a b/&?" becomes a%20b%2F%26%3F.
    EXPECT_EQ(
        uia_fallback_url(QUrl("https://hs.example.org/base/"), "m.login.password", "a b/&?").toEncoded().toStdString(),
        "https://hs.example.org/base/_matrix/client/v3/auth/m.login.password/fallback/web?session=a%20b%2F%26%3F");
}

// ---------------------------------------------------------------- streaming download

class Download : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
    // without a port.
    void SetUp() override { ASSERT_GT(loopback_.start(), 0); }
    void TearDown() override { loopback_.stop(); }
    QUrl base() const { return loopback_.url(); }

    // Must stay above loopback_, which is built with a reference to it. Members are destroyed in
    // reverse order, so the server outlives its user.
    httplib::Server server_;
    LoopbackServer loopback_{server_};
};

TEST_F(Download, ChunksReachTheSinkAndTheCapAndSinkErrorsStopIt) {
    // 307200 bytes lie between the two caps used below, 102400 and 1048576, so the same body
    // passes under one and breaks the other.
    const std::string body(300 * 1024, 'x');
    // Declared after body so that its destructor runs first, even when an ASSERT returns early.
    // The handlers use body by reference.
    const LoopbackServer::StopOnExit stop_first(loopback_);
    // set_content announces the full length, so here the size is known before the first byte of
    // the body.
    server_.Get("/_matrix/media/v3/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    // No length announced: the cap must cut it while it streams.
    server_.Get("/_matrix/media/v3/unsized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            // The library calls this again with the offset reached so far. At 16 KiB a time the
            // body takes 19 writes, the last of 12288 bytes.
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            return sink.write(body.data() + offset, std::min<size_t>(16 * 1024, body.size() - offset));
        });
    });
    server_.Get("/_matrix/media/v3/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content(R"({"errcode":"M_NOT_FOUND","error":"gone"})", "application/json");
    });
    // The errcode is a number, so the body gives no usable Matrix code and the expected kind is
    // the general Http one. The 404 above has a proper code and maps to NotFound.
    server_.Get("/_matrix/media/v3/garbage-error", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(R"({"errcode": 5})", "application/json");
    });
    http::HttpClient client(base(), http::RequestConfig{});
    struct Case {
        const char* path;
        std::size_t cap;
        bool sink_fails;
        std::optional<ErrorKind> error;  // nullopt: success
    };
    const std::vector<Case> cases = {
        {"sized", 1u << 20, false, std::nullopt},
        {"unsized", 1u << 20, false, std::nullopt},
        {"sized", 100 * 1024, false, ErrorKind::InvalidState},
        {"unsized", 100 * 1024, false, ErrorKind::InvalidState},
        {"sized", 1u << 20, true, ErrorKind::Crypto},
        {"missing", 1u << 20, false, ErrorKind::NotFound},
        {"garbage-error", 1u << 20, false, ErrorKind::Http},
    };
    for (const auto& c : cases) {
        std::size_t received = 0, largest = 0;
        auto sink = [&](const char*, std::size_t n) -> kivo::Result<void> {
            // The first piece is accepted and the second refused, so the failure comes in
            // mid-stream. A Crypto error is not something this plain transfer would produce
            // itself, so finding it in the result shows that the sink's own error was passed on.
            if (c.sink_fails && received > 0)
                return std::unexpected(crypto_error(CryptoError::HashMismatch, "disk full"));
            received += n;
            largest = std::max(largest, n);
            return {};
        };
        auto request = http::Request::get(http::Endpoint::media_v3({c.path})).no_auth().with_max_response(c.cap);
        auto r = QCoro::waitFor(client.download(std::move(request), sink));
        std::string what = std::string(c.path) + " cap " + std::to_string(c.cap);
        if (!c.error) {
            ASSERT_TRUE(r) << what << ": " << r.error().display();
            EXPECT_EQ(received, body.size()) << what;
            // The largest single piece must be smaller than the body, otherwise it was collected
            // first and not streamed.
            EXPECT_LT(largest, body.size()) << what << ": handed over whole";
        } else {
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(kind_of(r.error()), c.error) << what << ": " << r.error().display();
            // A piece that would cross the cap must be held back, not handed over and then
            // reported: with the 102400 cap the sink may see at most that many bytes.
            EXPECT_LE(received, c.cap) << what;
        }
    }
}

TEST_F(Download, RetriesOnlyWhileNothingReachedTheSink) {
    // The handlers run on the server's side while the test reads these on its own thread, hence
    // the atomics. They stand above the guard so that they outlive it.
    std::atomic<int> limited_calls{0}, broken_calls{0};
    std::atomic<bool> reached_sink{false};
    const LoopbackServer::StopOnExit stop_first(loopback_);
    server_.Get("/_matrix/media/v3/limited", [&](const httplib::Request&, httplib::Response& res) {
        // The old value is tested: the first call sees 0 and is refused, the second sees 1 and
        // gets the content. The 10 ms in the refusal keeps the retry quick.
        if (limited_calls++ == 0) {
            res.status = 429;
            res.set_content(R"({"errcode":"M_LIMIT_EXCEEDED","error":"slow down","retry_after_ms":10})",
                            "application/json");
            return;
        }
        res.set_content("fine", "text/plain");
    });
    // Announces more than it sends, then breaks the connection: a retry would repeat those bytes.
    server_.Get("/_matrix/media/v3/broken", [&](const httplib::Request&, httplib::Response& res) {
        ++broken_calls;
        // The announced length is 262144 bytes but only one part of 65536 is written. Returning
        // false afterwards drops the connection, so the client can tell that the body is
        // incomplete.
        res.set_content_provider(256 * 1024, "application/octet-stream",
                                 [&reached_sink](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         // Break only once the client holds bytes, so the case is
                                         // the same however loaded the machine is.
                                         for (int i = 0; i < 1000 && !reached_sink; ++i)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                         return false;
                                     }
                                     std::string part(64 * 1024, 'y');
                                     sink.write(part.data(), part.size());
                                     return true;
                                 });
    });
    http::HttpClient client(base(), http::RequestConfig{});
    // Both downloads write into this buffer through the same sink, so it has to be cleared between
    // them.
    QByteArray got;
    auto sink = [&](const char* bytes, std::size_t n) -> kivo::Result<void> {
        got.append(bytes, static_cast<qsizetype>(n));
        if (n > 0) reached_sink = true;
        return {};
    };
    auto limited = QCoro::waitFor(
        client.download(http::Request::get(http::Endpoint::media_v3({"limited"})).no_auth(), sink));
    ASSERT_TRUE(limited) << limited.error().display();
    // Exact equality also shows that the JSON body of the 429 answer was not passed to the sink.
    EXPECT_EQ(got, QByteArray("fine"));
    // One refusal and one retry. The retry is allowed because the sink had received nothing yet.
    EXPECT_EQ(limited_calls, 2);

    got.clear();
    auto broken = QCoro::waitFor(
        client.download(http::Request::get(http::Endpoint::media_v3({"broken"})).no_auth(), sink));
    ASSERT_FALSE(broken);
    // The error is of the kind that may be retried, yet it comes back to the caller. What rules
    // out another attempt is the data already delivered, not the type of error.
    EXPECT_TRUE(is_transient(broken.error())) << broken.error().display();
    // What reached the sink came once and was not asked for again. (Qt itself may resend a request
    // on a connection the server closed, so the server's own count is no measure.)
    EXPECT_EQ(got.size(), 64 * 1024) << broken.error().display();
    EXPECT_GE(broken_calls, 1);
}

}  // namespace
}  // namespace mx
