/*
 * Turns a web address into a card by fetching the page head and, when the page names one, its
 * image. fetch_link_preview checks the address and calls get, which builds an Exchange per hop;
 * start resolves, checks, connects and reads the answer head, then read_body unpacks the transfer
 * framing and feeds a LimitedBody until that says stop. Both calls must go to the same object,
 * start first, because body bytes that arrived with the head stay in its buffer. A failure before
 * the title is known gives no preview, while a failed image only leaves the card without a
 * picture.
 */
#include "media/link_preview.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <QHostInfo>
#include <QSslConfiguration>
#include <QSslSocket>

#include "media/link_policy.h"
#include "media/page_head.h"

namespace kivo::media {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Gives 0 once the deadline has passed, not a negative number, since Qt's wait functions take -1
// as no limit at all. The upper clamp of 1000 s keeps the cast to int in range.
int ms_left(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

std::vector<QHostAddress> system_resolve(const QString& host) {
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError) return {};
    return {info.addresses().begin(), info.addresses().end()};
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case; the first of repeated ones
};

// One GET to one checked address over TLS, no redirects. `read_body` decides from the head whether
// the body is wanted; when it is, chunks go to `body`.
class Exchange {
public:
    Exchange(const QUrl& url, const PreviewFetchOptions& options) : url_(url), options_(options) {}

    // False on any failure before the head of the answer is complete.
    bool start(const std::vector<std::pair<std::string, std::string>>& headers, Response& out);
    // Reads the body into `body`; false on a body error.
    bool read_body(const Response& head, LimitedBody& body);

private:
    bool fill(Clock::time_point deadline);
    std::optional<std::string_view> take_line();

    QUrl url_;
    const PreviewFetchOptions& options_;
    QSslSocket socket_;
    std::string buffer_;
    // Bytes of buffer_ before this index are already handed out. It never exceeds buffer_.size(),
    // and fill sets it back to 0 when it erases them.
    std::size_t consumed_ = 0;
    Clock::time_point deadline_{};
};

bool Exchange::fill(Clock::time_point deadline) {
    // Checked on every read, not only when the page pauses: a page that drips bytes without a
    // pause would otherwise hold the fetch past its limit.
    if (Clock::now() >= deadline) return false;
    if (socket_.bytesAvailable() == 0) {
        if (socket_.state() != QAbstractSocket::ConnectedState) return false;
        // A wait that fails with bytes pending still counts as success although nothing was
        // appended, so callers loop and call again rather than assume new data.
        if (!socket_.waitForReadyRead(std::max(1, ms_left(deadline)))) return socket_.bytesAvailable() > 0;
    }
    const QByteArray data = socket_.read(kReadChunk);
    if (data.isEmpty()) return false;
    if (consumed_ > 0) {
        // Erasing and appending move the contents of buffer_, so a view from take_line or rest is
        // invalid after fill; callers finish with a line before they read more.
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(data.constData(), static_cast<std::size_t>(data.size()));
    return true;
}

// Leaves consumed_ alone while the line is incomplete, so the caller can fill and ask again. A CR
// and LF split between two reads are found then, because the search restarts at consumed_.
std::optional<std::string_view> Exchange::take_line() {
    const auto nl = buffer_.find("\r\n", consumed_);
    if (nl == std::string::npos) return std::nullopt;
    std::string_view line(buffer_.data() + consumed_, nl - consumed_);
    consumed_ = nl + 2;
    return line;
}

bool Exchange::start(const std::vector<std::pair<std::string, std::string>>& headers, Response& out) {
    const QString host = url_.host(QUrl::FullyEncoded);
    const auto resolve = options_.resolve ? options_.resolve : system_resolve;
    const std::vector<QHostAddress> addresses = resolve(host);
    if (addresses.empty()) return false;
    // One address that is not allowed rejects the whole host, even when the first, the one
    // connected to below, is public.
    for (const auto& a : addresses) {
        const bool allowed = is_public_address(a) || (options_.allow_loopback_for_tests && a.isLoopback());
        if (!allowed) return false;
    }
    // Connect to the address that was checked, never to a second lookup of the name; the name still
    // serves TLS (SNI) and the certificate check.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    if (!options_.extra_ca_certificates.isEmpty()) conf.addCaCertificates(options_.extra_ca_certificates);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket_.setSslConfiguration(conf);
    const quint16 port = options_.port_for_tests.value_or(443);
    socket_.connectToHostEncrypted(addresses.front().toString(), port, host);
    // connect_timeout covers the TCP connection and the handshake together; request_timeout starts
    // counting only after that.
    if (!socket_.waitForEncrypted(static_cast<int>(options_.connect_timeout.count()))) return false;

    QByteArray path = url_.path(QUrl::FullyEncoded).toUtf8();
    if (path.isEmpty()) path = "/";
    if (url_.hasQuery()) path += "?" + url_.query(QUrl::FullyEncoded).toUtf8();
    // identity is asked for since nothing here unpacks a compressed body, and close lets the end
    // of the connection mark the end of a body that has no length.
    std::string request = "GET " + path.toStdString() + " HTTP/1.1\r\nHost: " + host.toStdString() +
                          "\r\nUser-Agent: " + std::string(kPreviewUserAgent) +
                          "\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    deadline_ = Clock::now() + options_.request_timeout;
    socket_.write(request.data(), static_cast<qint64>(request.size()));
    if (!socket_.waitForBytesWritten(std::max(1, ms_left(deadline_))) && socket_.bytesToWrite() > 0) return false;

    std::optional<std::string_view> status_line;
    while (!(status_line = take_line())) {
        if (buffer_.size() > kMaxHeaderBytes || !fill(deadline_)) return false;
    }
    // "HTTP/1.1 200 OK"
    const auto sp = status_line->find(' ');
    // Three characters must follow the space: in the example above it is at index 8, so at least
    // 12 characters are required and substr(9, 3) gives 200.
    if (!status_line->starts_with("HTTP/") || sp == std::string_view::npos || status_line->size() < sp + 4)
        return false;
    const std::string code(status_line->substr(sp + 1, 3));
    if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return false;
    }
    out.status = std::stoi(code);
    while (true) {
        std::optional<std::string_view> line;
        while (!(line = take_line())) {
            if (buffer_.size() > kMaxHeaderBytes || !fill(deadline_)) return false;
        }
        if (line->empty()) break;
        const auto colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower(std::string(line->substr(0, colon)));
        std::string_view value = line->substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        out.headers.emplace(std::move(name), std::string(value));
    }
    return true;
}

bool Exchange::read_body(const Response& head, LimitedBody& body) {
    auto header = [&](const char* name) -> std::optional<std::string> {
        const auto it = head.headers.find(name);
        if (it == head.headers.end()) return std::nullopt;
        return it->second;
    };
    const auto rest = [&] { return std::string_view(buffer_).substr(consumed_); };
    // Chunked framing is tested before Content-Length and wins when both are present, as HTTP
    // requires.
    if (auto te = header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
        while (true) {
            std::optional<std::string_view> size_line;
            while (!(size_line = take_line())) {
                if (rest().size() > 1024 || !fill(deadline_)) return false;
            }
            std::size_t size = 0;
            std::size_t digits = 0;
            // Reads hex digits up to the first other character, so a chunk extension is ignored:
            // 1a;x=1 gives 1 * 16 + 10 = 26 bytes.
            for (char c : *size_line) {
                const int d = std::isxdigit(static_cast<unsigned char>(c))
                                  ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10)
                                  : -1;
                if (d < 0) break;
                // Fifteen hex digits are 60 bits, so size cannot overflow a 64-bit size_t.
                if (++digits > 15) return false;
                size = size * 16 + static_cast<std::size_t>(d);
            }
            if (digits == 0) return false;
            if (size == 0) return true;
            while (size > 0) {
                if (rest().empty() && !fill(deadline_)) return false;
                const std::string_view piece = rest().substr(0, size);
                consumed_ += piece.size();
                size -= piece.size();
                // A body that wants no more is a success, not an error: the marker was found or
                // the limit was reached, and finish knows which result to give.
                if (!body.add(piece)) return true;
            }
            // The line break after the chunk data may arrive in a later read. It has to be
            // skipped, or it would be taken for the next size line.
            while (rest().size() < 2) {
                if (!fill(deadline_)) return false;
            }
            consumed_ += 2;
        }
    }
    if (auto length = header("content-length")) {
        std::size_t left = 0;
        try {
            left = static_cast<std::size_t>(std::stoull(*length));
        } catch (...) {
            return false;
        }
        while (left > 0) {
            if (rest().empty() && !fill(deadline_)) return false;
            const std::string_view piece = rest().substr(0, left);
            consumed_ += piece.size();
            left -= piece.size();
            if (!body.add(piece)) return true;
        }
        return true;
    }
    // Until the server closes.
    while (true) {
        if (!rest().empty()) {
            const std::string_view piece = rest();
            consumed_ += piece.size();
            if (!body.add(piece)) return true;
        }
        // Without a length, a connection closed before the deadline is the regular end. A timeout
        // is an error, and finish then decides whether the part read so far is kept.
        if (!fill(deadline_)) return socket_.state() != QAbstractSocket::ConnectedState && ms_left(deadline_) > 0;
    }
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// body holds no value for a status other than 200, for a body over the limit that may not be cut,
// and for a read error with nothing to keep, so callers test it besides the status.
struct Fetched {
    Response head;
    QUrl final_url;
    std::optional<std::string> body;
};

// GET with the redirect policy; the body is read only from a final 200 answer.
std::optional<Fetched> get(const QUrl& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           const PreviewFetchOptions& options, std::size_t limit, std::optional<std::string> marker,
                           bool truncate) {
    QUrl current = url;
    int visited = 1;
    while (true) {
        // Built anew for each hop, so a redirect target gets its own lookup, address check,
        // connection and time limits.
        Exchange exchange(current, options);
        Fetched f;
        if (!exchange.start(headers, f.head)) return std::nullopt;
        f.final_url = current;
        if (is_redirect(f.head.status)) {
            const auto location = f.head.headers.find("location");
            if (location != f.head.headers.end()) {
                const QUrl next = current.resolved(QUrl(QString::fromStdString(location->second)));
                if (preview_redirect_policy(visited, next)) {
                    ++visited;
                    current = next;
                    continue;
                }
            }
            return f;  // a redirect that is not followed is the final answer
        }
        if (f.head.status != 200) return f;
        // marker can be moved from inside the loop because every path below this line returns.
        LimitedBody body(limit, std::move(marker), truncate);
        // Saves downloading a body that would be refused anyway. A page that may be cut is useful
        // at any announced length, so it skips the test; a malformed number is left to read_body.
        if (!truncate) {
            if (auto it = f.head.headers.find("content-length"); it != f.head.headers.end()) {
                try {
                    if (std::stoull(it->second) > limit) return f;
                } catch (...) {
                }
            }
        }
        const bool ok = exchange.read_body(f.head, body);
        f.body = body.finish(!ok);
        return f;
    }
}

std::string content_type_of(const Response& head) {
    const auto it = head.headers.find("content-type");
    if (it == head.headers.end()) return {};
    for (char c : it->second) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return {};
    }
    return lower(it->second);
}

}  // namespace

LimitedBody::LimitedBody(std::size_t limit, std::optional<std::string> marker, bool truncate)
    : limit_(limit), marker_(std::move(marker)), truncate_(truncate) {
    buffer_.reserve(std::min<std::size_t>(limit, 65536));
}

bool LimitedBody::add(std::string_view chunk) {
    if (done_) return false;
    const std::size_t old_end = buffer_.size();
    buffer_.append(chunk);
    // Reaching the limit exactly already counts: with limit 10 and no truncation, the tenth byte
    // refuses the body. The test comes before the marker search, so a page cut here may run past
    // its marker.
    if (buffer_.size() >= limit_) {
        if (truncate_) buffer_.resize(limit_);
        else refused_ = true;
        done_ = true;
        return false;
    }
    if (marker_) {
        // Steps back by the marker length to catch one split between chunks: with a 7-byte marker
        // and 100 old bytes the search starts at 93, while a split marker starts at 94 or later.
        const std::size_t from = old_end > marker_->size() ? old_end - marker_->size() : 0;
        if (const auto at = find_ignore_ascii_case(buffer_, *marker_, from)) {
            buffer_.resize(*at + marker_->size());
            done_ = true;
            return false;
        }
    }
    return true;
}

std::optional<std::string> LimitedBody::finish(bool body_error) const {
    if (refused_) return std::nullopt;
    if (body_error && !done_) {
        // Part of a page may still hold the title, so it is kept; part of an image is dropped.
        if (truncate_ && !buffer_.empty()) return buffer_;
        return std::nullopt;
    }
    return buffer_;
}

bool preview_redirect_policy(int visited, const QUrl& next) {
    // get counts the first address as 1, so visited 5 still allows a sixth address and visited 6
    // ends the chain.
    return visited <= kMaxVisitedAddresses && is_previewable_url(next);
}

std::optional<SharedImage> decode_preview_image(std::string_view bytes) {
    const auto size = image_dimensions(bytes);
    if (!size || size->width() < 48 || size->height() < 48) return std::nullopt;
    const auto longer = static_cast<std::uint64_t>(std::max(size->width(), size->height()));
    const auto shorter = static_cast<std::uint64_t>(std::min(size->width(), size->height()));
    // Picks the longer side so that the shorter one comes to about 216: 1200 by 630 gives 1200 *
    // 216 / 630 = 411. Shapes longer than 4 to 1 hit the cap of 864. The 48-pixel test above also
    // rules out a division by zero.
    const auto side = static_cast<std::uint32_t>(std::min<std::uint64_t>(864, longer * 216 / shorter));
    auto image = decode_and_fit_image(bytes, side);
    if (!image) return std::nullopt;
    return *image;
}

std::optional<LinkPreview> fetch_link_preview(std::string_view url_text, const PreviewFetchOptions& options) {
    const QUrl url(QString::fromUtf8(url_text.data(), static_cast<qsizetype>(url_text.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || !is_previewable_url(url)) return std::nullopt;
    const auto page = get(url, {{"Accept", "text/html,application/xhtml+xml"}, {"Accept-Language", "ru,en;q=0.8"}},
                          options, kPageLimit, std::string("</head>"), true);
    if (!page || page->head.status != 200) return std::nullopt;
    const std::string content_type = content_type_of(page->head);
    if (content_type.find("html") == std::string::npos || !page->body) return std::nullopt;
    const PageHead head = parse_link_preview_html(decode_html_charset(*page->body, content_type));
    if (!head.title) return std::nullopt;

    LinkPreview preview;
    preview.url = std::string(url_text);
    preview.title = *head.title;
    preview.description = head.description;
    if (head.image) {
        // Resolved against the address that answered, not the one asked for, as redirects may have
        // changed the host or directory.
        const QUrl image_url = page->final_url.resolved(QUrl(QString::fromStdString(*head.image)));
        if (image_url.isValid() && is_previewable_url(image_url)) {
            const auto image = get(image_url, {}, options, kImageLimit, std::nullopt, false);
            if (image && image->head.status == 200 && image->body) {
                if (auto decoded = decode_preview_image(*image->body)) preview.image = *decoded;
            }
        }
    }
    if (head.site_name) {
        preview.site_name = *head.site_name;
    } else {
        QString host = page->final_url.host();
        if (host.isEmpty()) host = url.host();
        if (host.startsWith(QLatin1String("www."))) host = host.mid(4);
        preview.site_name = host.toStdString();
    }
    return preview;
}

}  // namespace kivo::media
