/*
 * Decides which links may be previewed and which IP addresses count as public. The link check
 * works on the text of the URL alone and looks nothing up, so it cannot tell where a name leads;
 * is_public_address() judges a numeric address. That check also unpacks IPv4 addresses carried
 * inside IPv6 ones and holds them to the same IPv4 list.
 */
#include "media/link_policy.h"

#include <array>

#include <QStringList>

#include "content/permalink.h"

namespace kivo::media {
namespace {

// Compared with the whole last label of a lowered host, so "printer.local" is refused while
// "local.example.org" is not.
constexpr std::array<const char*, 11> kRefusedLastLabels = {
    "lan", "home", "corp", "arpa", "test", "local", "onion", "invalid", "internal", "intranet", "localhost"};

QString permalink_host() {
    // "https://" + host + "/#/"
    const std::string_view prefix = kivo::content::kPermalinkPrefix;
    const std::string_view host = prefix.substr(8, prefix.size() - 8 - 3);
    return QString::fromLatin1(host.data(), static_cast<qsizetype>(host.size()));
}

bool in_v4(quint32 a, quint32 net, int bits) {
    const quint32 mask = bits == 0 ? 0 : ~quint32(0) << (32 - bits);
    return (a & mask) == (net & mask);
}

bool is_public_v4(quint32 a) {
    struct Net {
        quint32 net;
        int bits;
    };
    static constexpr Net refused[] = {
        {0x00000000, 8},   // this network, unspecified
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space
        {0x7F000000, 8},   // loopback
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0000000, 24},  // protocol assignments
        {0xC0000200, 24},  // documentation
        {0xC0586300, 24},  // 6to4 relay anycast
        {0xC0A80000, 16},  // private
        {0xC6120000, 15},  // benchmarking
        {0xC6336400, 24},  // documentation
        {0xCB007100, 24},  // documentation
        {0xE0000000, 4},   // multicast
        {0xF0000000, 4},   // reserved, broadcast
    };
    for (const auto& n : refused) {
        if (in_v4(a, n.net, n.bits)) return false;
    }
    return true;
}

quint32 v4_at(const Q_IPV6ADDR& b, int offset) {
    // The first byte is the highest. Widening before the shift keeps a byte of 0x80 or more out of
    // the sign bit of an int.
    return (quint32(b[offset]) << 24) | (quint32(b[offset + 1]) << 16) | (quint32(b[offset + 2]) << 8) | b[offset + 3];
}

bool starts_with(const Q_IPV6ADDR& b, std::initializer_list<quint8> prefix) {
    int i = 0;
    for (quint8 p : prefix) {
        if (b[i++] != p) return false;
    }
    return true;
}

}  // namespace

bool is_public_address(const QHostAddress& address) {
    if (address.isNull()) return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) return is_public_v4(address.toIPv4Address());
    // The order of the tests below matters: forms that carry an IPv4 address are judged by it
    // before the general range test, which would refuse the mapped and NAT64 forms outright.
    const Q_IPV6ADDR b = address.toIPv6Address();
    bool zero_prefix = true;
    for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
    if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) return is_public_v4(v4_at(b, 12));  // IPv4-mapped
    if (zero_prefix && b[10] == 0 && b[11] == 0) return false;  // unspecified, loopback, IPv4-compatible
    if (starts_with(b, {0x00, 0x64, 0xFF, 0x9B})) return is_public_v4(v4_at(b, 12));  // NAT64
    if (starts_with(b, {0x20, 0x02})) return is_public_v4(v4_at(b, 2));               // 6to4
    // The mask keeps the top three bits, so first bytes 0x20 to 0x3F pass.
    if ((b[0] & 0xE0) != 0x20) return false;                        // only global unicast 2000::/3 is routable
    if (starts_with(b, {0x20, 0x01, 0x0D, 0xB8})) return false;     // documentation
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;  // protocol assignments 2001::/23, Teredo
    return true;
}

bool is_previewable_url(const QUrl& url) {
    if (!url.isValid() || url.scheme() != QLatin1String("https")) return false;
    if (!url.userName().isEmpty() || !url.password().isEmpty()) return false;
    // port(-1) gives -1 when the URL names no port; an explicit 443 is accepted as well.
    if (url.port(-1) != -1 && url.port() != 443) return false;
    // The encoded form turns an international name into its ASCII "xn--" form, so the comparisons
    // below deal with ASCII only.
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    if (host.isEmpty() || host.startsWith(QLatin1Char('['))) return false;
    // A host that parses as an IP address is refused even if the address is public; only names are
    // previewed.
    if (!QHostAddress(host).isNull()) return false;
    const QStringList labels = host.split(QLatin1Char('.'));
    if (labels.size() < 2) return false;
    for (const QString& l : labels) {
        // An empty label comes from a doubled, leading or trailing dot, so "example.org." is
        // refused.
        if (l.isEmpty()) return false;
    }
    const QString& last = labels.back();
    // Real top-level names have letters only, except the "xn--" ones such as "xn--p1ai", which
    // need digits and hyphens. The rule also refuses numeric endings that did not parse as an
    // address.
    if (!last.startsWith(QLatin1String("xn--"))) {
        for (QChar c : last) {
            if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                  (c >= QLatin1Char('A') && c <= QLatin1Char('Z')))) {
                return false;
            }
        }
    }
    for (const char* refused : kRefusedLastLabels) {
        if (last == QLatin1String(refused)) return false;
    }
    return host != permalink_host();
}

bool parse_previewable_url(std::string_view text) {
    // Strict mode makes malformed text invalid where the default mode would repair it. Text
    // without a scheme, such as "example.org/a", parses as relative and is refused below.
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return false;
    return is_previewable_url(url);
}

}  // namespace kivo::media
