// Starts tools/homeserver (mx-test-homeserver) for a test, on a free loopback port, and talks to it.
//
//   kivo::test::TestHomeserver server;            // extra command-line arguments may be passed
//   ASSERT_TRUE(server.start()) << server.error();
//   auto alice = server.register_user("alice", "secret");
//   auto answer = server.request("GET", "/_matrix/client/v3/account/whoami", {}, alice.access_token);
//
// Needs a QCoreApplication (or QGuiApplication) in the test process. The server exits when stop() runs,
// when the fixture is destroyed, or when the test process dies (its stdin closes).
#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include <map>
#include <memory>
#include <string>

namespace kivo::test {

struct RegisteredUser {
    std::string user_id;
    std::string access_token;
    std::string device_id;
};

struct HttpAnswer {
    int status = 0;               // 0 when the request failed below HTTP
    nlohmann::ordered_json body;  // parsed JSON; null when the answer was not JSON
    QByteArray raw;
    std::map<std::string, std::string> headers;  // lower-case names
};

class TestHomeserver {
public:
    explicit TestHomeserver(QStringList extra_args = {});
    ~TestHomeserver();
    TestHomeserver(const TestHomeserver&) = delete;
    TestHomeserver& operator=(const TestHomeserver&) = delete;

    // Starts the binary and waits for its line on stdout; false with error() on failure.
    bool start(int timeout_ms = 15000);
    void stop();
    bool running() const;
    const std::string& error() const { return error_; }

    QUrl base_url() const { return base_url_; }
    std::string base_url_string() const { return base_url_.toString().toStdString(); }
    const std::string& server_name() const { return server_name_; }
    std::string user_id(const std::string& localpart) const { return "@" + localpart + ":" + server_name_; }

    // Registers through the normal API (m.login.dummy); throws std::runtime_error when refused.
    RegisteredUser register_user(const std::string& localpart, const std::string& password,
                                 const std::string& device_id = {});
    // Password login as a new (or the given) device; throws std::runtime_error when refused.
    RegisteredUser login(const std::string& localpart, const std::string& password, const std::string& device_id = {});

    // One JSON request. `path` is the raw path with query, already percent-encoded where needed.
    // A null body sends none.
    HttpAnswer request(const std::string& method, const std::string& path, const nlohmann::ordered_json& body = nullptr,
                       const std::string& access_token = {}, int timeout_ms = 40000);
    // One request with a raw body (media upload) or without one.
    HttpAnswer request_raw(const std::string& method, const std::string& path, const QByteArray& body,
                           const std::string& content_type, const std::string& access_token = {},
                           int timeout_ms = 40000);
    // Hands over the requests the server recorded (POST /_test/record) since the last call, oldest
    // first, those whose path starts with `path_prefix`; the others are dropped with them. Each is
    // {method, path, query, body}, the body as the raw text that arrived.
    nlohmann::ordered_json take_recorded(const std::string& path_prefix = {});

private:
    QStringList args_;
    std::unique_ptr<QProcess> process_;
    QUrl base_url_;
    std::string server_name_;
    std::string error_;
};

// Percent-encodes one path segment (room ids, event ids, user ids, types).
std::string encode_segment(const std::string& segment);

}  // namespace kivo::test
