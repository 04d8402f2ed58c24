#pragma once
// Fetching the card of one web address: the head of the page, its texts, and its image. Every
// request goes only to addresses that were resolved and checked to be public, connecting to exactly
// the address that was checked; every redirect and the image are checked the same way.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QUrl>

#include "media/image_decode.h"

namespace kivo::media {

struct LinkPreview {
    std::string url;
    std::string site_name;
    std::string title;
    std::optional<std::string> description;
    SharedImage image;  // null when the page has none that could be used
};

inline constexpr std::string_view kPreviewUserAgent = "Mozilla/5.0 (compatible; Kivo link preview)";
inline constexpr std::size_t kPageLimit = 0x100000;
inline constexpr std::size_t kImageLimit = 0x800000;
inline constexpr int kMaxVisitedAddresses = 5;

struct PreviewFetchOptions {
    // Name resolution; by default the system resolver.
    std::function<std::vector<QHostAddress>(const QString& host)> resolve;
    std::chrono::milliseconds connect_timeout{8000};
    std::chrono::milliseconds request_timeout{15000};
    // Tests only: a CA of their own, the loopback address let through, and the port of their server.
    // The program never sets these.
    QList<QSslCertificate> extra_ca_certificates;
    bool allow_loopback_for_tests = false;
    std::optional<quint16> port_for_tests;
};

// Blocking: runs on the blocking pool. No preview on any failure of the page road.
std::optional<LinkPreview> fetch_link_preview(std::string_view url, const PreviewFetchOptions& options = {});

// True when another address may be followed: fewer than six visited so far and the next one passes
// the address policy.
bool preview_redirect_policy(int visited, const QUrl& next);

// Reads the body chunk by chunk into a buffer: cut at `limit` (truncate) or refused at it, or ended
// just after `marker` (ASCII case ignored, found also across chunks).
class LimitedBody {
public:
    LimitedBody(std::size_t limit, std::optional<std::string> marker, bool truncate);
    // False when reading should stop (the buffer is complete or refused).
    bool add(std::string_view chunk);
    std::optional<std::string> finish(bool body_error) const;
    bool refused() const { return refused_; }

private:
    std::size_t limit_;
    std::optional<std::string> marker_;
    bool truncate_;
    std::string buffer_;
    bool done_ = false;
    bool refused_ = false;
};

std::optional<SharedImage> decode_preview_image(std::string_view bytes);

}  // namespace kivo::media
