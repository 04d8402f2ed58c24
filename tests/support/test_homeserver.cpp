/*
 * Runs the homeserver binary as a child process and talks to it over HTTP while the calling test
 * waits. start() must succeed first, because it reads the address that requests are built on from
 * the child's first output line. JSON calls pass through request() to request_raw(), which spins a
 * local event loop until the reply or a timeout. register_user() and login() build on request()
 * and turn a refusal into an exception, while the plain calls report failure in the returned
 * HttpAnswer.
 */
#include "test_homeserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <stdexcept>

namespace kivo::test {

namespace {
using json = nlohmann::ordered_json;
}

// Separators inside the segment are encoded too: @alice:localhost becomes %40alice%3Alocalhost.
std::string encode_segment(const std::string& segment) {
    return QUrl::toPercentEncoding(QString::fromStdString(segment)).toStdString();
}

TestHomeserver::TestHomeserver(QStringList extra_args) : args_(std::move(extra_args)) {}

TestHomeserver::~TestHomeserver() { stop(); }

// A process that is still starting does not count as running.
bool TestHomeserver::running() const { return process_ && process_->state() == QProcess::Running; }

bool TestHomeserver::start(int timeout_ms) {
    // A second start() replaces the earlier process instead of leaving two.
    stop();
    error_.clear();
    process_ = std::make_unique<QProcess>();
    // The child's stderr shows up in the test's own output, while its stdout stays a pipe for the
    // address line.
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 lets the system choose a free port, so the real one is known only from the line read
    // below.
    QStringList args{"--port", "0"};
    args += args_;
    process_->start(QStringLiteral(KIVO_HOMESERVER_BIN), args);
    if (!process_->waitForStarted(timeout_ms)) {
        error_ = "cannot start " + std::string(KIVO_HOMESERVER_BIN) + ": " + process_->errorString().toStdString();
        return false;
    }
    QByteArray line;
    QElapsedTimer clock;
    clock.start();
    // The line may arrive in pieces, so they are joined until the newline is there.
    while (!line.endsWith('\n')) {
        // Bytes already buffered are taken without waiting, as no new signal may come for them.
        // The pieces share one time limit. The floor of 1 ms matters because a negative wait never
        // times out: 15001 ms into a limit of 15000 would give -1.
        if (process_->bytesAvailable() == 0 &&
            !process_->waitForReadyRead(std::max<qint64>(1, timeout_ms - clock.elapsed()))) {
            error_ = "the homeserver printed no address line";
            stop();
            return false;
        }
        line += process_->readLine();
    }
    // Without exceptions, bad JSON comes back as a discarded value, which the next check turns
    // into error().
    json info = json::parse(line.toStdString(), nullptr, false);
    if (info.is_discarded() || !info.contains("base_url")) {
        error_ = "unexpected first line: " + line.trimmed().toStdString();
        stop();
        return false;
    }
    base_url_ = QUrl(QString::fromStdString(info["base_url"].get<std::string>()));
    server_name_ = info.value("server_name", "localhost");
    return true;
}

// Does nothing when no process is held, so it may be called repeatedly. A live child gets 5
// seconds to leave by itself, then is killed and given 2 more to finish.
void TestHomeserver::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->closeWriteChannel();  // the server stops at end of stdin
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(2000);
        }
    }
    process_.reset();
}

// Gives an empty array when the request fails or the answer has another shape, so a caller cannot
// tell that from nothing recorded.
nlohmann::ordered_json TestHomeserver::take_recorded(const std::string& path_prefix) {
    auto out = nlohmann::ordered_json::array();
    const auto answer = request("GET", "/_test/recorded");
    if (answer.status != 200 || !answer.body.contains("requests") || !answer.body["requests"].is_array()) return out;
    for (const auto& r : answer.body["requests"])
        if (r.value("path", std::string()).starts_with(path_prefix)) out.push_back(r);
    return out;
}

HttpAnswer TestHomeserver::request(const std::string& method, const std::string& path, const json& body,
                                   const std::string& access_token, int timeout_ms) {
    QByteArray bytes;
    // A null body sends neither bytes nor a content type, whereas an empty JSON object is sent as
    // {}.
    if (!body.is_null()) bytes = QByteArray::fromStdString(body.dump());
    return request_raw(method, path, bytes, body.is_null() ? std::string{} : "application/json", access_token,
                       timeout_ms);
}

HttpAnswer TestHomeserver::request_raw(const std::string& method, const std::string& path, const QByteArray& body,
                                       const std::string& content_type, const std::string& access_token,
                                       int timeout_ms) {
    HttpAnswer answer;
    // A fresh manager per request: no idle keep-alive connection outlives the call.
    QNetworkAccessManager nam;
    // Strict mode does not repair bad characters, so the path must arrive already encoded.
    QNetworkRequest req(QUrl(base_url_.toString() + QString::fromStdString(path), QUrl::StrictMode));
    if (!content_type.empty()) req.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(content_type));
    if (!access_token.empty()) req.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + access_token));
    QNetworkReply* reply = nam.sendCustomRequest(req, QByteArray::fromStdString(method), body);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout_ms);
    // Had the reply finished already, its quit would be spent before the loop began, and the loop
    // would sit until the timer fired.
    if (!reply->isFinished()) loop.exec();
    // Only the timer can have ended the wait here. The answer goes back untouched, with status 0.
    if (!reply->isFinished()) {
        reply->abort();
        delete reply;
        return answer;
    }
    // The attribute is missing when no HTTP answer came, and toInt() then gives 0.
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.raw = reply->readAll();
    for (const auto& [name, value] : reply->rawHeaderPairs())
        answer.headers[name.toLower().toStdString()] = value.toStdString();
    answer.body = json::parse(answer.raw.toStdString(), nullptr, false);
    // Callers test for null instead of the discarded state; the bytes remain in raw.
    if (answer.body.is_discarded()) answer.body = nullptr;
    delete reply;
    return answer;
}

namespace {
// Shared by registration and login. Anything but a 200 with an access token throws, and the
// message carries the status and the JSON body if there was one.
RegisteredUser session_from(const HttpAnswer& a, const char* what) {
    if (a.status != 200 || !a.body.is_object() || !a.body.contains("access_token"))
        throw std::runtime_error(std::string(what) + " failed: HTTP " + std::to_string(a.status) + " " +
                                 (a.body.is_null() ? std::string() : a.body.dump()));
    return {a.body["user_id"].get<std::string>(), a.body["access_token"].get<std::string>(),
            a.body["device_id"].get<std::string>()};
}
}  // namespace

RegisteredUser TestHomeserver::register_user(const std::string& localpart, const std::string& password,
                                             const std::string& device_id) {
    // The dummy auth step goes along with the first request, so registration takes a single call.
    json body = {{"username", localpart}, {"password", password}, {"auth", {{"type", "m.login.dummy"}}}};
    if (!device_id.empty()) body["device_id"] = device_id;
    return session_from(request("POST", "/_matrix/client/v3/register", body), "registration");
}

RegisteredUser TestHomeserver::login(const std::string& localpart, const std::string& password,
                                     const std::string& device_id) {
    json body = {{"type", "m.login.password"},
                 {"identifier", {{"type", "m.id.user"}, {"user", localpart}}},
                 {"password", password}};
    // Left out when empty, so the server picks the device.
    if (!device_id.empty()) body["device_id"] = device_id;
    return session_from(request("POST", "/_matrix/client/v3/login", body), "login");
}

}  // namespace kivo::test
