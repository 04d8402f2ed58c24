#pragma once
// The one HTTP client of a Matrix session: owns a QNetworkAccessManager on the client thread.
// Paths come only from Endpoint; the token only ever goes into the Authorization header.
#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/core/secret.h"
#include "matrix/http/endpoint.h"

class QIODevice;
class QNetworkReply;
class QTimer;

namespace mx::http {

using json = nlohmann::ordered_json;

struct DownloadState;

struct RequestConfig {
    std::chrono::milliseconds timeout{30000};
    QList<QSslCertificate> extra_ca_certificates;  // added to the system CAs, checks stay on
    std::string user_agent = "Kivo";
};

enum class Method { Get, Post, Put, Delete };

struct RetryPolicy {
    bool retry_transient = false;    // network errors, timeouts, 502-504 (idempotent calls only)
    int max_transient_retries = 3;   // after 1, 2, 4 s
    int max_rate_limit_retries = 5;  // 429 M_LIMIT_EXCEEDED, any call
    std::chrono::milliseconds max_rate_limit_wait{60000};

    static RetryPolicy idempotent() { return RetryPolicy{.retry_transient = true}; }
    static RetryPolicy once() { return RetryPolicy{}; }
};

// Aborts the request it is attached to; the call then fails with ErrorKind::Cancelled.
// A wait between attempts ends at once too.
class CancelHandle {
public:
    void cancel();
    bool cancelled() const { return cancelled_; }

private:
    friend class HttpClient;
    bool cancelled_ = false;
    QPointer<QNetworkReply> reply_;
    QPointer<QTimer> wait_;
};

struct Request {
    static Request get(Endpoint e) { return make(Method::Get, std::move(e), std::nullopt); }
    static Request post(Endpoint e, json body) { return make(Method::Post, std::move(e), std::move(body)); }
    static Request put(Endpoint e, json body) { return make(Method::Put, std::move(e), std::move(body)); }
    static Request del(Endpoint e) { return make(Method::Delete, std::move(e), std::nullopt); }
    static Request make(Method m, Endpoint e, std::optional<json> body) {
        Request r;
        r.method = m;
        r.endpoint = std::move(e);
        r.body = std::move(body);
        return r;
    }
    Request&& no_auth() && {
        auth = false;
        return std::move(*this);
    }
    Request&& with_retry(RetryPolicy p) && {
        retry = p;
        return std::move(*this);
    }
    Request&& with_timeout(std::chrono::milliseconds t) && {
        timeout = t;
        return std::move(*this);
    }
    Request&& mark_sensitive(bool s = true) && {
        sensitive = s;
        return std::move(*this);
    }
    Request&& with_cancel(std::shared_ptr<CancelHandle> c) && {
        cancel = std::move(c);
        return std::move(*this);
    }
    Request&& with_max_response(std::size_t n) && {
        max_response_bytes = n;
        return std::move(*this);
    }

    Method method = Method::Get;
    Endpoint endpoint = Endpoint::client_versions();
    std::optional<json> body;            // sent as application/json
    std::optional<QByteArray> raw_body;  // sent with raw_content_type
    // Streamed from the device (a file, never held whole) with raw_content_type; read from the
    // start again for each attempt, so it must be random-access.
    std::shared_ptr<QIODevice> body_device;
    std::string raw_content_type;
    bool auth = true;
    std::optional<std::chrono::milliseconds> timeout;  // default from RequestConfig
    std::optional<RetryPolicy> retry;                  // default: GET idempotent, others once
    bool sensitive = false;                            // never log the body
    std::shared_ptr<CancelHandle> cancel;
    std::size_t max_response_bytes = 64u << 20;
    // Streaming: the body of a 2xx answer goes to `sink` as it arrives (never kept whole);
    // false from the sink aborts the request. Not retried by itself (the sink saw a part).
    std::function<bool(const QByteArray&)> sink;
};

struct Response {
    int status = 0;
    QByteArray body;
    // The body as JSON (depth-capped); a failure is ErrorKind::Json.
    kivo::Result<json> json_body() const;
};

// A certificate or handshake failure: never retried, never taken for being offline.
bool is_tls_failure(const kivo::Error& e);

// http only for loopback hosts; https everywhere else.
bool transport_allowed(const QUrl& url);

class HttpClient {
public:
    HttpClient(QUrl base, RequestConfig config);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const QUrl& base_url() const { return base_; }
    void set_base_url(QUrl base) { base_ = std::move(base); }
    void set_access_token(std::optional<SecretString> token);
    // With a refresh token, an expired access token is renewed once (POST /refresh) and the
    // request repeated; the new tokens go to the callback so the owner can save them.
    void set_refresh_token(std::optional<SecretString> token) { refresh_token_ = std::move(token); }
    void on_tokens_refreshed(std::function<void(const SecretString&, const std::optional<SecretString>&)> fn) {
        on_tokens_refreshed_ = std::move(fn);
    }
    bool has_access_token() const { return token_.has_value(); }
    const RequestConfig& config() const { return config_; }

    // Called once when the server says our token is no longer valid (argument: soft logout).
    void on_unknown_token(std::function<void(bool)> fn) { on_unknown_token_ = std::move(fn); }
    // After the session ended every call fails with ErrorKind::Cancelled without reaching the network.
    void close();
    bool closed() const { return closed_; }

    QCoro::Task<kivo::Result<Response>> send(Request request);
    // send() plus JSON parsing of a 2xx body.
    QCoro::Task<kivo::Result<json>> send_json(Request request);

    // Fetches an absolute URL without a token (discovery of another host).
    QCoro::Task<kivo::Result<Response>> get_absolute(QUrl url, std::chrono::milliseconds timeout);

    // A body too large to hold: each chunk goes to `sink` as it arrives, never the whole body at
    // once; a sink error aborts the transfer and is returned. An answer announcing or delivering
    // more than request.max_response_bytes is refused. Returns the status of a 2xx answer; other
    // answers are errors as with send(). Retried like a GET only while the sink has seen nothing.
    QCoro::Task<kivo::Result<int>> download(Request request,
                                            std::function<kivo::Result<void>(const char*, std::size_t)> sink);

private:
    QCoro::Task<kivo::Result<Response>> send_once(const Request& request, const QUrl& url);
    QCoro::Task<kivo::Result<int>> download_once(
        const Request& request, const QUrl& url,
        std::shared_ptr<std::function<kivo::Result<void>(const char*, std::size_t)>> sink,
        std::shared_ptr<DownloadState> state);
    // Ok(true): renewed; Ok(false): the server refused the refresh token; an error: the attempt
    // failed on the way (network, 5xx) and says nothing about the session.
    QCoro::Task<kivo::Result<bool>> refresh_access_token();
    // Waits unless the request's cancel handle or close() ends the wait first.
    QCoro::Task<void> wait(std::chrono::milliseconds duration, const std::shared_ptr<CancelHandle>& cancel);

    QUrl base_;
    RequestConfig config_;
    std::unique_ptr<QNetworkAccessManager> nam_;
    std::optional<SecretString> token_;
    std::optional<SecretString> refresh_token_;
    std::uint64_t token_generation_ = 0;
    bool refreshing_ = false;
    std::function<void(bool)> on_unknown_token_;
    std::function<void(const SecretString&, const std::optional<SecretString>&)> on_tokens_refreshed_;
    bool closed_ = false;
    // Why requests stop, when the server ended the session: they fail with that answer rather than
    // as cancelled, so a caller (the sync loop) learns the session is over.
    std::optional<kivo::Error> closed_by_;
    kivo::Error closed_error() const;
    std::vector<QPointer<QTimer>> waits_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace mx::http
