/*
 * Sends Matrix API requests over Qt as coroutines and turns each outcome into a Response or a
 * typed error. send() is the retry loop around send_once(), which makes exactly one network
 * attempt; a rejected token leads from send() to refresh_access_token(), which itself uses
 * send_once(). The coroutines share the token, its generation counter and the refreshing and
 * closed flags. The client may be destroyed while they are suspended, so each takes a weak pointer
 * to alive_ beforehand and checks it after resuming, before touching members. close() and
 * CancelHandle end pending replies and waits early, and the resumed code then works out why it was
 * woken.
 */
#include "matrix/http/http_client.h"

#include <QHostAddress>
#include <QIODevice>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTimer>
#include <chrono>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>
#include <spdlog/spdlog.h>

#include "core/log.h"

#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/http/resume_later.h"
#include "matrix/http/secret_payload.h"
#include "matrix/http/transport_failure.h"

namespace mx::http {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static auto l = kivo::log::get("kivo::matrix::http");
    return l;
}

const char* method_name(Method m) {
    switch (m) {
        case Method::Get: return "GET";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

// These texts double as keys: is_tls_failure() and transport_failure_of() compare an error's cause
// with them. A failure worded differently in network_error() would be classed as Other, and a TLS
// failure would become retryable.
constexpr const char* kTlsFailure = "TLS handshake failed";
constexpr const char* kRefused = "connection refused";
constexpr const char* kClosed = "connection closed";
constexpr const char* kHostNotFound = "host not found";
constexpr const char* kNetworkDown = "network unavailable";

// Fixed texts: Qt's own error strings may quote the URL.
kivo::Error network_error(QNetworkReply::NetworkError code) {
    switch (code) {
        case QNetworkReply::ConnectionRefusedError: return make_error(ErrorKind::Network, kRefused);
        case QNetworkReply::RemoteHostClosedError: return make_error(ErrorKind::Network, kClosed);
        case QNetworkReply::HostNotFoundError: return make_error(ErrorKind::Network, kHostNotFound);
        case QNetworkReply::TimeoutError: return make_error(ErrorKind::Timeout, "request timed out");
        // abort() yields this code, and a transfer timeout can too. send_once() rules out close,
        // cancel, sink failure and the size cap before it calls network_error(), so what is left
        // here is a timeout.
        case QNetworkReply::OperationCanceledError: return make_error(ErrorKind::Timeout, "request timed out");
        case QNetworkReply::SslHandshakeFailedError: return make_error(ErrorKind::Network, kTlsFailure);
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError: return make_error(ErrorKind::Network, kNetworkDown);
        default: return make_error(ErrorKind::Network, "network error " + std::to_string(static_cast<int>(code)));
    }
}

// Failures below HTTP: the connection, TLS, or a broken answer. Qt may already have seen a
// status line when the connection breaks mid-body, so the status alone does not tell.
bool is_transport_failure(QNetworkReply::NetworkError code) {
    // Qt numbers connection and proxy errors below 200, and errors derived from an HTTP status
    // from 201 up. A closed connection (2) counts as a transport failure; a 404, reported as 203,
    // does not, so its body still gets parsed as a server error.
    int c = static_cast<int>(code);
    return (c >= 1 && c < 200) || code == QNetworkReply::ProtocolFailure;
}

bool is_loopback_host(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress addr;
    if (!addr.setAddress(host)) return false;
    return addr.isLoopback();
}

}  // namespace

// The flag is set before the abort because the woken coroutine reads it to tell a cancel from a
// timeout. Restarting the timer at zero makes a retry wait fire on the next event loop pass
// instead of at its full delay.
void CancelHandle::cancel() {
    cancelled_ = true;
    if (reply_) reply_->abort();
    if (wait_) wait_->start(0);
}

kivo::Result<json> Response::json_body() const {
    // The byte limit equals the body's own size, so only the depth limit constrains parsing here;
    // size was already capped in send_once().
    return mx::parse_json(std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
                          JsonLimits{.max_depth = 64, .max_bytes = static_cast<std::size_t>(body.size())});
}

bool is_tls_failure(const kivo::Error& e) { return is_kind(e, ErrorKind::Network) && e.cause() == kTlsFailure; }

// Timeouts have their own error kind and therefore give None. Network errors without a matching
// text, such as a refused insecure transport, give Other.
TransportFailure transport_failure_of(const kivo::Error& e) {
    if (!is_kind(e, ErrorKind::Network)) return TransportFailure::None;
    const std::string& cause = e.cause();
    if (cause == kRefused) return TransportFailure::Refused;
    if (cause == kHostNotFound) return TransportFailure::HostNotFound;
    if (cause == kClosed) return TransportFailure::Closed;
    if (cause == kTlsFailure) return TransportFailure::Tls;
    if (cause == kNetworkDown) return TransportFailure::NetworkDown;
    return TransportFailure::Other;
}

// send_once() calls this before it builds a request, so neither a token nor a body leaves over
// plain http to a remote host.
bool transport_allowed(const QUrl& url) {
    if (url.scheme() == QStringLiteral("https")) return true;
    return url.scheme() == QStringLiteral("http") && is_loopback_host(url.host());
}

HttpClient::HttpClient(QUrl base, RequestConfig config)
    : base_(std::move(base)), config_(std::move(config)), nam_(std::make_unique<QNetworkAccessManager>()) {
    // Redirects are never followed by Qt; a 3xx answer reaches send_once(), which turns it into an
    // error.
    nam_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient() {
    alive_.reset();  // coroutines resumed by the aborts below must not touch us
    close();
}

void HttpClient::close() {
    // Set before the aborts, so that coroutines they resume see a closed client and do not start
    // another attempt.
    closed_ = true;
    token_.reset();
    // Replies are children of the manager; aborting them resumes their awaiting coroutines.
    for (QNetworkReply* reply : nam_->findChildren<QNetworkReply*>()) reply->abort();
    // start(0) only schedules the timeout. The waiting coroutines resume later from the event
    // loop, so none of these restarts removes an entry from waits_ during the loop.
    for (auto& timer : waits_)
        if (timer) timer->start(0);
}

QCoro::Task<void> HttpClient::wait(std::chrono::milliseconds duration, const std::shared_ptr<CancelHandle>& cancel) {
    if (closed_ || (cancel && cancel->cancelled())) co_return;
    QTimer timer;
    timer.setSingleShot(true);
    QPointer<QTimer> handle(&timer);
    // Drops entries whose timer died with its coroutine frame without reaching the erase at the
    // end.
    std::erase_if(waits_, [](const QPointer<QTimer>& t) { return t.isNull(); });
    waits_.push_back(handle);
    // Lets cancel() reach the timer; the QPointer clears itself when this frame, and the timer in
    // it, is gone.
    if (cancel) cancel->wait_ = handle;
    std::weak_ptr<bool> alive = alive_;
    timer.start(duration);
    // The timer lives in this frame: it must not be destroyed inside its own timeout signal.
    co_await detail::AfterSignal(&timer, &QTimer::timeout);
    if (alive.expired()) co_return;
    std::erase(waits_, handle);
}

// The generation changes even though no refresh took place: a request sent with the old token that
// comes back as 401 then sees the difference and is repeated with the new one.
void HttpClient::set_access_token(std::optional<SecretString> token) {
    token_ = std::move(token);
    ++token_generation_;
}

// Trades the refresh token for new tokens with a single attempt. It calls send_once() directly,
// because going through send() would bring a 401 back into the refresh logic. The expired access
// token is left off the request.
QCoro::Task<kivo::Result<bool>> HttpClient::refresh_access_token() {
    if (!refresh_token_) co_return false;
    // While this is set, other requests that got a 401 wait in send() instead of spending the
    // refresh token a second time. It is cleared before the outcome is examined, so failures
    // release them too.
    refreshing_ = true;
    json body = json::object();
    body["refresh_token"] = refresh_token_->view();
    auto request = Request::post(Endpoint::client_v3({"refresh"}), std::move(body)).no_auth().mark_sensitive();
    request.retry = RetryPolicy::once();
    std::weak_ptr<bool> alive = alive_;
    auto reply = co_await send_once(request, request.endpoint.url(base_));
    // send() and its wipe guard are not involved here, so the refresh token in the body is cleared
    // by hand. The request lives in this frame, which makes this valid even if the client is gone.
    wipe_strings(*request.body);
    if (alive.expired()) co_return false;
    refreshing_ = false;
    if (!reply) {
        const HttpFailure* f = http_of(reply.error());
        // Only a definite answer about the token ends the session; anything else is retried later.
        if (f && (f->status == 401 || f->status == 403) && !is_transient(reply.error())) co_return false;
        co_return std::unexpected(reply.error().context("refresh access token"));
    }
    auto parsed = reply->json_body();
    if (!parsed) co_return std::unexpected(parsed.error().context("refresh access token"));
    auto access = get_string(*parsed, "access_token");
    if (!access || access->empty()) co_return fail(ErrorKind::Json, "refresh access token: no access_token");
    token_ = SecretString::take(*access);
    // An answer without a new refresh token leaves the current one in use.
    if (auto refresh = get_string(*parsed, "refresh_token")) refresh_token_ = SecretString::take(*refresh);
    // This increment tells requests waiting in send() that a newer token exists. The callback
    // comes after it, when both tokens are already in place.
    ++token_generation_;
    if (on_tokens_refreshed_) on_tokens_refreshed_(*token_, refresh_token_);
    co_return true;
}

kivo::Error HttpClient::closed_error() const {
    return closed_by_ ? *closed_by_ : make_error(ErrorKind::Cancelled, "client closed");
}

// Makes one attempt and never retries. Both parameters are references held across a suspension, so
// the caller must keep them alive until the task ends; the callers here do so by awaiting it from
// the frame that owns them.
QCoro::Task<kivo::Result<Response>> HttpClient::send_once(const Request& request, const QUrl& url) {
    if (closed_) co_return std::unexpected(closed_error());
    if (!transport_allowed(url))
        co_return std::unexpected(make_error(ErrorKind::Network, "insecure transport refused"));
    QNetworkRequest req(url);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    auto timeout = request.timeout.value_or(config_.timeout);
    // Qt measures this as time without progress, not total time, so a slow but steady transfer can
    // run longer than the timeout.
    req.setTransferTimeout(static_cast<int>(timeout.count()));
    if (!config_.extra_ca_certificates.isEmpty()) {
        // Starts from the default configuration so that the extra certificates add to the usual
        // ones rather than replace them.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(config_.extra_ca_certificates);
        req.setSslConfiguration(ssl);
    }
    req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(config_.user_agent));
    if (request.auth) {
        if (!token_) co_return std::unexpected(make_error(ErrorKind::InvalidState, "not logged in"));
        req.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray(token_->view().data(),
                                                                             static_cast<qsizetype>(token_->size())));
    }
    QByteArray payload;
    // Declared outside the branch so that it stays in the coroutine frame for the whole transfer.
    std::optional<SecretPayload> secret;
    if (request.body && request.sensitive) {
        secret.emplace(*request.body);
        payload = secret->bytes();
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    } else if (request.body) {
        // Invalid UTF-8 in a string is replaced; the default handler would throw instead.
        payload = QByteArray::fromStdString(request.body->dump(-1, ' ', false, json::error_handler_t::replace));
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    } else if (request.raw_body) {
        payload = *request.raw_body;
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray::fromStdString(request.raw_content_type));
    }
    QIODevice* device = request.body_device.get();
    if (device) {
        // A retry sends the same device again, and the previous attempt left its position
        // somewhere in the file. Sequential devices cannot rewind and are refused.
        if (device->isSequential() || !device->seek(0))
            co_return std::unexpected(make_error(ErrorKind::InvalidState, "upload body cannot be read"));
        req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray::fromStdString(request.raw_content_type));
        req.setHeader(QNetworkRequest::ContentLengthHeader, device->size());
    }

    QNetworkReply* reply = nullptr;
    switch (request.method) {
        case Method::Get: reply = nam_->get(req); break;
        case Method::Post: reply = device ? nam_->post(req, device) : nam_->post(req, payload); break;
        case Method::Put: reply = device ? nam_->put(req, device) : nam_->put(req, payload); break;
        case Method::Delete:
            // deleteResource() cannot carry a body, so a DELETE with a payload goes out as a
            // custom request.
            reply = payload.isEmpty() ? nam_->deleteResource(req) : nam_->sendCustomRequest(req, "DELETE", payload);
            break;
    }
    if (request.cancel) request.cancel->reply_ = reply;
    // Qt reads the body as long as the reply exists, and that can be after this call returned: an
    // answer that comes while the body is still going out finishes the reply, which is deleted
    // later. The device goes with the reply, never before it.
    if (request.body_device)
        QObject::connect(reply, &QObject::destroyed, [held = request.body_device]() mutable { held.reset(); });
    // An answer without a length (or lying about it) is cut off as soon as it passes the cap,
    // instead of being buffered whole first.
    auto oversized = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, oversized, cap = request.max_response_bytes](qint64 received, qint64) {
                         // The count is cumulative and the cap inclusive: with the default of
                         // 67108864 bytes, that size passes and one byte more aborts.
                         if (!*oversized && received > 0 && static_cast<std::uint64_t>(received) > cap) {
                             *oversized = true;
                             reply->abort();
                         }
                     });
    auto sink_failed = std::make_shared<bool>(false);
    auto pass_to_sink = [reply, sink = request.sink, sink_failed] {
        // The status is read on each call because only a 2xx body belongs to the sink; other
        // bodies stay buffered for the error parser.
        int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (code < 200 || code >= 300 || *sink_failed) return;  // error bodies are read whole below
        QByteArray chunk = reply->readAll();
        if (!chunk.isEmpty() && !sink(chunk)) {
            *sink_failed = true;
            reply->abort();
        }
    };
    if (request.sink) QObject::connect(reply, &QNetworkReply::readyRead, reply, pass_to_sink);
    auto started = std::chrono::steady_clock::now();
    std::weak_ptr<bool> alive = alive_;
    // A client that goes before this frame resumes deletes the reply with its manager.
    auto guard = qScopeGuard([held = QPointer<QNetworkReply>(reply)] {
        // Deletion is deferred because this frame may be resumed from one of the reply's own
        // signals. The QPointer is null if the manager has already deleted the reply.
        if (held) held->deleteLater();
    });
    co_await detail::ReplyFinished(reply);
    // The order matters: alive_ must be checked before members are read, and closing before
    // cancelling so that a session ended by the server reports that reason. All three must precede
    // the network error check, where an abort would look like a timeout and be retried.
    if (alive.expired()) co_return std::unexpected(make_error(ErrorKind::Cancelled, "client closed"));
    if (closed_) co_return std::unexpected(closed_error());
    if (request.cancel && request.cancel->cancelled())
        co_return std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled"));

    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    logger()->debug("{} {} -> {} ({} ms)", method_name(request.method), request.endpoint.log_path(), status,
                    elapsed.count());
    // The last bytes may arrive without a readyRead that passed them on, so the rest is drained
    // before the result is judged.
    if (request.sink && !*sink_failed) pass_to_sink();  // whatever came with the end
    if (*sink_failed) co_return std::unexpected(make_error(ErrorKind::Store, "writing the answer failed"));
    // Too large is a bad answer, not a network fault: retrying it as "offline" would loop forever.
    if (*oversized) co_return std::unexpected(make_error(ErrorKind::Json, "response too large"));
    // Status 0 means no HTTP answer came. The second test catches a 200 whose connection broke
    // mid-body, which would otherwise return a truncated body as success.
    if (status == 0 || is_transport_failure(reply->error())) co_return std::unexpected(network_error(reply->error()));

    QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toULongLong() > request.max_response_bytes)
        co_return std::unexpected(make_error(ErrorKind::Json, "response too large"));
    Response response;
    response.status = status;
    // With a sink, a 2xx body has already been drained, so the returned body is empty.
    response.body = reply->readAll();
    if (static_cast<std::size_t>(response.body.size()) > request.max_response_bytes)
        co_return std::unexpected(make_error(ErrorKind::Json, "response too large"));

    if (status >= 200 && status < 300) co_return response;
    if (status >= 300 && status < 400) {
        // A redirect of an API call could re-post a password to another host.
        co_return std::unexpected(http_error(HttpFailure{.status = status,
                                                         .errcode = "M_UNKNOWN",
                                                         .error = "redirect refused",
                                                         .retry_after = std::nullopt,
                                                         .soft_logout = false}));
    }
    std::string retry_after = reply->rawHeader("Retry-After").toStdString();
    std::string reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
    // Passes nullopt when the Retry-After header is missing or empty, so it is not mistaken for a
    // value.
    auto error = error_from_http_response(
        status, reason, std::string_view(response.body.constData(), static_cast<std::size_t>(response.body.size())),
        retry_after.empty() ? std::nullopt : std::optional<std::string_view>(retry_after));
    co_return std::unexpected(std::move(error));
}

// Repeats send_once() until it succeeds or no rule allows another try. Rate limits, transient
// failures and a rejected token are counted separately, so one request may go through all three
// kinds of retry.
QCoro::Task<kivo::Result<Response>> HttpClient::send(Request request) {
    if (!request.endpoint.valid())
        co_return std::unexpected(make_error(ErrorKind::InvalidState, "invalid path segment"));
    // A password or token in the body is zeroed however the call ends.
    auto wipe_body = qScopeGuard([&request] {
        if (request.sensitive && request.body) wipe_strings(*request.body);
    });
    // once() rules out only transient retries: a POST is still repeated after a 429. Other methods
    // need an explicit policy to be repeated after a network error.
    RetryPolicy policy = request.retry.value_or(request.method == Method::Get ? RetryPolicy::idempotent()
                                                                              : RetryPolicy::once());
    int transient = 0;
    int limited = 0;
    bool refreshed = false;
    std::weak_ptr<bool> alive = alive_;
    QUrl url = request.endpoint.url(base_);
    for (;;) {
        if (closed_) co_return std::unexpected(closed_error());
        if (request.cancel && request.cancel->cancelled())
            co_return std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled"));
        // Taken before sending, to tell later whether the token was replaced while this request
        // was in flight.
        const std::uint64_t generation = token_generation_;
        auto result = co_await send_once(request, url);
        if (result || alive.expired()) co_return result;
        const kivo::Error& e = result.error();
        if (is_kind(e, ErrorKind::Cancelled) || (request.cancel && request.cancel->cancelled())) co_return result;
        std::chrono::milliseconds wait{0};
        const HttpFailure* f = http_of(e);
        if (request.auth && f && f->status == 401 && f->errcode == "M_UNKNOWN_TOKEN") {
            // Another request may be renewing the token right now: wait for it, then use the new one.
            while (refreshing_) {
                co_await QCoro::sleepFor(std::chrono::milliseconds(20));
                if (alive.expired()) co_return result;
            }
            // Sent at generation 4 and now at 5: someone else renewed the token, so try again
            // without another refresh. The refreshed flag allows one such repeat per request, so a
            // server that keeps rejecting tokens cannot cause an endless loop.
            if (generation != token_generation_ && !refreshed) {
                refreshed = true;
                continue;
            }
            if (!refreshed && refresh_token_) {
                refreshed = true;
                auto renewed = co_await refresh_access_token();
                if (alive.expired()) co_return result;
                if (!renewed) {
                    // The refresh failed on the way: the session stands, the caller may retry.
                    logger()->info("refresh failed for now: {}", renewed.error().display());
                    // Returns the refresh error, not the 401, and skips the callback, so the
                    // caller does not take the session for ended.
                    co_return std::unexpected(renewed.error());
                }
                // False means the refresh token was refused; control falls through to report the
                // session as over.
                if (*renewed) continue;
            }
            if (on_unknown_token_) {
                // Stored before the callback because that may call close(), after which other
                // requests fail with this answer. The first one is kept.
                if (!closed_by_) closed_by_ = e;
                // The copy keeps the function alive if the callback replaces the handler or
                // destroys the client. After the call, only locals are used.
                auto fn = on_unknown_token_;
                fn(f->soft_logout);
            }
            co_return result;
        }
        if (f && f->status == 429 && limited < policy.max_rate_limit_retries) {
            ++limited;
            // The counter was just raised, so without a server hint the waits are 2, 4, 8, 16 and
            // 32 s. A hint of 120000 ms is cut to the default maximum of 60000.
            wait = std::min(std::chrono::milliseconds(f->retry_after.value_or(1000 << std::min(limited, 5))),
                            policy.max_rate_limit_wait);
        } else if (policy.retry_transient && is_transient(e) && !is_tls_failure(e) && !(f && f->status == 429) &&
                   transient < policy.max_transient_retries) {
            // Shifts before counting, so the waits are 1, 2 and 4 s: at most four sends with the
            // default policy. A 429 that used up its own retries is excluded above and does not
            // continue here.
            wait = std::chrono::milliseconds(1000 << transient);
            ++transient;
        } else {
            co_return result;
        }
        // A cancel or close only ends the wait early; the checks at the top of the loop then
        // return the matching error. The local variable hides the method, hence this->.
        co_await this->wait(wait, request.cancel);
        if (alive.expired()) co_return std::unexpected(make_error(ErrorKind::Cancelled, "client closed"));
    }
}

QCoro::Task<kivo::Result<json>> HttpClient::send_json(Request request) {
    auto response = co_await send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    // Every JSON answer has at least "{}": an empty one is a connection cut after the headers,
    // which Qt reports as an empty success. Taking it as {} would show an undone call as done.
    if (response->body.isEmpty()) co_return fail(ErrorKind::Network, "incomplete answer");
    co_return response->json_body();
}

// Bypasses send(), so there is no endpoint check, retry or token refresh; the transport rule and
// the size cap still apply. Auth is off because the URL may belong to another host, which must not
// receive the token.
QCoro::Task<kivo::Result<Response>> HttpClient::get_absolute(QUrl url, std::chrono::milliseconds timeout) {
    Request r;
    r.auth = false;
    r.timeout = timeout;
    r.retry = RetryPolicy::once();
    co_return co_await send_once(r, url);
}

}  // namespace mx::http
