/*
 * Turns raw path segments and query pairs into percent-encoded Matrix API URLs. The named
 * factories choose a fixed prefix and hand their segments to the private constructor, which builds
 * the real path and a masked path for logs in one pass. Query pairs stay raw until url() encodes
 * them and joins everything to a base, so one endpoint can be resolved against different bases.
 */
#include "matrix/http/endpoint.h"

namespace mx::http {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encode(std::string_view s, bool escape_dots) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Worst case: every byte becomes three characters, so the appends below never reallocate.
    out.reserve(s.size() * 3);
    // Unsigned bytes keep the hex index within 0 to 15 for non-ASCII input: the UTF-8 bytes C3 A9
    // become "%C3%A9".
    for (unsigned char c : s) {
        if (unreserved(c) && !(escape_dots && c == '.')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A leading sigil or a colon anywhere counts, so "@ann:example.org" is logged as "{}" while
// "m.room.message" stays readable.
bool looks_like_identifier(std::string_view s) {
    if (s.empty()) return false;
    char c = s.front();
    return c == '!' || c == '@' || c == '$' || c == '#' || s.find(':') != std::string_view::npos;
}

}  // namespace

std::string encode_segment(std::string_view segment) { return encode(segment, false); }

std::string encode_query_component(std::string_view text) { return encode(text, false); }

Endpoint::Endpoint(std::string_view prefix, std::initializer_list<std::string_view> segments)
    : path_(prefix), log_path_(prefix) {
    for (std::string_view s : segments) {
        // Only an exact match counts; "..a" is an ordinary name. The path is still built, so
        // senders must check valid().
        if (s == "." || s == "..") valid_ = false;
        path_ += '/';
        path_ += encode_segment(s);
        log_path_ += '/';
        log_path_ += looks_like_identifier(s) ? std::string("{}") : encode_segment(s);
    }
}

Endpoint Endpoint::client_v3(std::initializer_list<std::string_view> segments) {
    return Endpoint("/_matrix/client/v3", segments);
}

Endpoint Endpoint::client_v1(std::initializer_list<std::string_view> segments) {
    return Endpoint("/_matrix/client/v1", segments);
}

Endpoint Endpoint::client_unstable(std::initializer_list<std::string_view> segments) {
    return Endpoint("/_matrix/client/unstable", segments);
}

Endpoint Endpoint::client_versions() { return Endpoint("/_matrix/client", {"versions"}); }

Endpoint Endpoint::media_v3(std::initializer_list<std::string_view> segments) {
    return Endpoint("/_matrix/media/v3", segments);
}

Endpoint Endpoint::well_known(std::string_view name) { return Endpoint("/.well-known/matrix", {name}); }

Endpoint& Endpoint::query(std::string_view key, std::string_view value) {
    query_.emplace_back(std::string(key), std::string(value));
    return *this;
}

QUrl Endpoint::url(const QUrl& base) const {
    // path_ starts with "/", so the base's trailing slash is dropped to avoid "//".
    QByteArray text = base.toEncoded(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash);
    text += QByteArray::fromStdString(path_);
    if (!query_.empty()) {
        text += '?';
        bool first = true;
        for (const auto& [k, v] : query_) {
            if (!first) text += '&';
            first = false;
            text += QByteArray::fromStdString(encode_query_component(k));
            text += '=';
            text += QByteArray::fromStdString(encode_query_component(v));
        }
    }
    // The text is already encoded: an escaped "%2F" inside a segment must not turn back into a
    // separator.
    return QUrl::fromEncoded(text, QUrl::StrictMode);
}

}  // namespace mx::http
