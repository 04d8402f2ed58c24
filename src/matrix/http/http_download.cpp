// Streaming GET for media: the body goes to a sink chunk by chunk, so a large file never sits in
// memory whole.
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QSslConfiguration>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorotimer.h>

#include "matrix/core/error.h"
#include "matrix/http/http_client.h"
#include "matrix/http/resume_later.h"

namespace mx::http {

// State of one attempt, held by shared pointer so that the readyRead handler, download_once() and
// the retry loop in download() all see the same counts. Each attempt starts with a fresh one.
struct DownloadState {
    // Counts bytes read from the reply before the sink has taken them, so it is above zero even
    // when the sink refused the first chunk.
    std::uint64_t received = 0;
    // Set by a broken limit or a failing sink. Once set, drain() reads nothing more.
    std::optional<kivo::Error> error;
    QByteArray error_body;
};

namespace {

constexpr qint64 kChunk = 64 * 1024;
constexpr qsizetype kMaxErrorBody = 64 * 1024;
constexpr std::chrono::milliseconds kStallTimeout{120000};

bool success(int status) { return status >= 200 && status < 300; }

// Reads what has arrived: a 2xx body into the sink, anything else into a small error buffer.
void drain(QNetworkReply* reply, DownloadState& st, std::size_t cap,
           const std::function<kivo::Result<void>(const char*, std::size_t)>& sink) {
    // The final drain() in download_once() still runs after a failure, and must not feed the sink
    // again.
    if (st.error) return;
    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // No status line yet: whatever has arrived stays in the reply for a later call.
    if (status == 0) return;
    if (!success(status)) {
        // Reads only up to the limit: with 60000 bytes held, at most 5536 more are taken.
        if (st.error_body.size() < kMaxErrorBody) st.error_body += reply->read(kMaxErrorBody - st.error_body.size());
        // Emptying the buffer also lets Qt go on reading the socket, so the reply can finish.
        reply->readAll();  // the rest is not needed
        return;
    }
    // A declared length over the limit fails before the sink gets a single byte.
    QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toULongLong() > cap) {
        st.error = make_error(ErrorKind::InvalidState, "media larger than the limit");
        reply->abort();
        return;
    }
    char buffer[kChunk];
    for (;;) {
        qint64 n = reply->read(buffer, kChunk);
        // Zero means nothing more for now and a negative value means a read error. download_once()
        // judges the outcome after the reply has finished.
        if (n <= 0) return;
        st.received += static_cast<std::uint64_t>(n);
        // Covers answers that declare no length. The test comes before the sink call, so the sink
        // never gets more than cap bytes: with a cap of 100000, a second full chunk makes 131072
        // and is not passed on.
        if (st.received > cap) {
            st.error = make_error(ErrorKind::InvalidState, "media larger than the limit");
            reply->abort();
            return;
        }
        if (auto written = sink(buffer, static_cast<std::size_t>(n)); !written) {
            st.error = written.error();
            reply->abort();
            return;
        }
    }
}

}  // namespace

// Runs download_once() until it succeeds, fails for good or uses up its retries, and returns the
// HTTP status on success. A failure after the first body byte is final, because the sink cannot
// take bytes back.
QCoro::Task<kivo::Result<int>> HttpClient::download(Request request,
                                                    std::function<kivo::Result<void>(const char*, std::size_t)> sink) {
    if (!request.endpoint.valid())
        co_return std::unexpected(make_error(ErrorKind::InvalidState, "invalid path segment"));
    QUrl url = request.endpoint.url(base_);
    if (!transport_allowed(url))
        co_return std::unexpected(make_error(ErrorKind::Network, "insecure transport refused"));
    RetryPolicy policy = request.retry.value_or(RetryPolicy::idempotent());
    // Shared because each attempt's readyRead handler holds the sink too, and the reply is only
    // deleted later.
    auto shared_sink = std::make_shared<std::function<kivo::Result<void>(const char*, std::size_t)>>(std::move(sink));
    // The client may be destroyed during either co_await below. This copy lives in the coroutine
    // frame, so it can be tested before a member such as closed_ is read.
    std::weak_ptr<bool> alive = alive_;
    // Counted apart, so waiting out rate limits does not use up the retries for transient
    // failures.
    int transient = 0;
    int limited = 0;
    for (;;) {
        if (closed_) co_return std::unexpected(make_error(ErrorKind::Cancelled, "client closed"));
        if (request.cancel && request.cancel->cancelled())
            co_return std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled"));
        auto state = std::make_shared<DownloadState>();
        auto result = co_await download_once(request, url, shared_sink, state);
        if (alive.expired()) co_return std::unexpected(make_error(ErrorKind::Cancelled, "client closed"));
        if (result) co_return result;
        // Once the sink has seen bytes a retry would hand them over twice.
        if (state->received > 0 || is_kind(result.error(), ErrorKind::Cancelled)) co_return result;
        std::chrono::milliseconds wait{0};
        const HttpFailure* f = http_of(result.error());
        if (f && f->status == 429 && limited < policy.max_rate_limit_retries) {
            ++limited;
            // Without a Retry-After the wait is 1000 ms. A server asking for 5000 ms under a
            // maximum of 3000 gets 3000.
            wait = std::min(std::chrono::milliseconds(f->retry_after.value_or(1000)), policy.max_rate_limit_wait);
        } else if (policy.retry_transient && is_transient(result.error()) && transient < policy.max_transient_retries) {
            // Doubles each time: 1000, 2000, then 4000 ms.
            wait = std::chrono::milliseconds(1000 << transient);
            ++transient;
        } else {
            co_return result;
        }
        // A cancel during this wait takes effect when it ends, at the top of the loop.
        co_await QCoro::sleepFor(wait);
        if (alive.expired()) co_return std::unexpected(make_error(ErrorKind::Cancelled, "client closed"));
    }
}

// One GET from request to verdict. The request and url references point into the frame of
// download(), which stays suspended until this returns.
QCoro::Task<kivo::Result<int>> HttpClient::download_once(
    const Request& request, const QUrl& url,
    std::shared_ptr<std::function<kivo::Result<void>(const char*, std::size_t)>> sink,
    std::shared_ptr<DownloadState> state) {
    QNetworkRequest req(url);
    // A redirect is not followed, so the Authorization header goes to no other address. The 3xx
    // status is turned into an error further down.
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Qt's transfer timeout counts time without progress, which is what a long download needs.
    req.setTransferTimeout(static_cast<int>(request.timeout.value_or(kStallTimeout).count()));
    if (!config_.extra_ca_certificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(config_.extra_ca_certificates);
        req.setSslConfiguration(ssl);
    }
    req.setHeader(QNetworkRequest::UserAgentHeader, QString::fromStdString(config_.user_agent));
    if (request.auth) {
        // Checked before get(), so nothing is sent without the token.
        if (!token_) co_return std::unexpected(make_error(ErrorKind::InvalidState, "not logged in"));
        req.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray(token_->view().data(),
                                                                             static_cast<qsizetype>(token_->size())));
    }
    QNetworkReply* reply = nam_->get(req);
    reply->setReadBufferSize(4 * kChunk);  // back-pressure: Qt stops reading the socket when full
    if (request.cancel) request.cancel->reply_ = reply;
    // A client that goes before this frame resumes deletes the reply with its manager.
    auto guard = qScopeGuard([held = QPointer<QNetworkReply>(reply)] {
        if (held) held->deleteLater();
    });
    const std::size_t cap = request.max_response_bytes;
    // The reply is also the context object, so the connection ends with it. The handler owns its
    // state and sink and needs nothing from this frame.
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, state, cap, sink] { drain(reply, *state, cap, *sink); });
    std::weak_ptr<bool> alive = alive_;
    co_await detail::ReplyFinished(reply);
    // The order matters: closed_ is a member and may be read only while the client exists.
    if (alive.expired() || closed_) co_return std::unexpected(make_error(ErrorKind::Cancelled, "client closed"));
    if (request.cancel && request.cancel->cancelled())
        co_return std::unexpected(make_error(ErrorKind::Cancelled, "request cancelled"));
    // Takes what is still buffered since the last readyRead.
    drain(reply, *state, cap, *sink);
    // Tested before the reply's own error: the abort() in drain() shows up there as a cancelled
    // operation, which would be reported as a timeout.
    if (state->error) co_return std::unexpected(*state->error);

    int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    auto code = reply->error();
    // Qt numbers connection and proxy errors below 200, while ProtocolFailure lies outside that
    // range and is named. A 404 has code 203, so it passes on to the status handling.
    if (status == 0 || (static_cast<int>(code) >= 1 && static_cast<int>(code) < 200) ||
        code == QNetworkReply::ProtocolFailure) {
        // Qt's transfer timeout aborts the reply, hence the cancelled code. A cancel by the caller
        // has already returned above.
        if (code == QNetworkReply::TimeoutError || code == QNetworkReply::OperationCanceledError)
            co_return std::unexpected(make_error(ErrorKind::Timeout, "download timed out"));
        co_return std::unexpected(make_error(ErrorKind::Network, "download failed"));
    }
    if (success(status)) {
        // A connection closed early may still look like a finished answer.
        QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // With 1000 bytes declared and 600 received this is an error, and download() will not
        // retry it. Without a declared length the check is skipped.
        if (length.isValid() && length.toULongLong() != state->received)
            co_return std::unexpected(make_error(ErrorKind::Network, "download incomplete"));
        co_return status;
    }
    if (status >= 300 && status < 400)
        co_return std::unexpected(http_error(HttpFailure{.status = status,
                                                         .errcode = "M_UNKNOWN",
                                                         .error = "redirect refused",
                                                         .retry_after = std::nullopt,
                                                         .soft_logout = false}));
    std::string reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString();
    std::string retry_after = reply->rawHeader("Retry-After").toStdString();
    co_return std::unexpected(error_from_http_response(
        status, reason,
        std::string_view(state->error_body.constData(), static_cast<std::size_t>(state->error_body.size())),
        retry_after.empty() ? std::nullopt : std::optional<std::string_view>(retry_after)));
}

}  // namespace mx::http
