#pragma once
// API paths. Built only from segments, each percent-encoded on its own, so an identifier can
// never add path segments, a query or a fragment.
#include <QByteArray>
#include <QUrl>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mx::http {

class Endpoint {
public:
    static Endpoint client_v3(std::initializer_list<std::string_view> segments);
    static Endpoint client_v1(std::initializer_list<std::string_view> segments);
    static Endpoint client_unstable(std::initializer_list<std::string_view> segments);
    static Endpoint client_versions();  // /_matrix/client/versions
    static Endpoint media_v3(std::initializer_list<std::string_view> segments);
    static Endpoint well_known(std::string_view name);  // /.well-known/matrix/<name>

    Endpoint& query(std::string_view key, std::string_view value);

    // False when a segment is "." or "..": URL parsers decode %2E, so no encoding keeps such a
    // segment from walking the path. Sending an invalid endpoint fails.
    bool valid() const { return valid_; }

    // Percent-encoded path, starting with "/".
    const std::string& path() const { return path_; }
    // Path for logs: identifier-like segments replaced by "{}".
    const std::string& log_path() const { return log_path_; }
    const std::vector<std::pair<std::string, std::string>>& query_items() const { return query_; }

    // base + path + query, with the base's own path kept as a prefix.
    QUrl url(const QUrl& base) const;

private:
    Endpoint(std::string_view prefix, std::initializer_list<std::string_view> segments);
    std::string path_;
    std::string log_path_;
    bool valid_ = true;
    std::vector<std::pair<std::string, std::string>> query_;
};

// Everything outside A-Z a-z 0-9 - . _ ~ is escaped.
std::string encode_segment(std::string_view segment);
std::string encode_query_component(std::string_view text);

}  // namespace mx::http
