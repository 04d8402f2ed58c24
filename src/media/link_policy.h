#pragma once
// Which web addresses a link preview may fetch: plain HTTPS to public domain names on the default
// port, and, once resolved, only to globally routable addresses.
#include <string_view>

#include <QHostAddress>
#include <QUrl>

namespace kivo::media {

bool is_previewable_url(const QUrl& url);
bool parse_previewable_url(std::string_view text);

// False for loopback, private, link-local, shared, unique-local, multicast, unspecified, documentation
// and other addresses that are not globally routable, and for IPv4-mapped or embedded forms of them.
bool is_public_address(const QHostAddress& address);

}  // namespace kivo::media
