/*
 * Pins down two separate gates for link previews as tables: which URLs may be previewed at all,
 * judged from their text, and which resolved addresses may be contacted. Both are needed, because
 * an ordinary host name can still resolve to a private address.
 */
#include <gtest/gtest.h>

#include "media/link_policy.h"

using namespace kivo::media;

// Accepted rows use https, the default port and a dotted name; naming port 443 outright changes
// nothing. Address literals are refused even when public, and so is the short form 127.1. The
// matrix.to row is refused while its subdomain passes, so that rule compares the whole host.
TEST(LinkPolicy, AddressTable) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.com/page", true},
        {"http://example.com/page", false},
        {"ftp://example.com/", false},
        {"https://example.com:443/x", true},
        {"https://example.com:8443/x", false},
        {"https://user@example.com/", false},
        {"https://user:pw@example.com/", false},
        {"https://93.184.216.34/", false},
        {"https://[2606:2800:220:1::]/", false},
        {"https://93.184.216.34:443/", false},
        {"https://localhost/", false},
        {"https://printer.local/", false},
        {"https://nas.home/", false},
        {"https://x.lan/", false},
        {"https://abc.onion/", false},
        {"https://svc.internal/", false},
        {"https://1.0.0.127.in-addr.arpa/", false},
        {"https://example.com./", false},
        {"https://.example.com/", false},
        {"https://a..example.com/", false},
        {"https://example.123/", false},
        {"https://example.co-op/", false},
        {"https://127.1/", false},
        {"https://\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84/", true},  // IDN, xn-- labels
        {"https://matrix.to/#/@a:b.org", false},
        {"https://view.matrix.to/x", true},
        {"example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_previewable_url(c.url), c.ok) << c.url;
}

TEST(LinkPolicy, ResolvedAddressTable) {
    struct Case {
        const char* address;
        bool ok;
    } cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"127.0.0.1", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"100.63.255.255", true},
        {"100.64.0.1", false},
        {"100.100.1.1", false},
        {"100.127.255.255", false},
        {"100.128.0.1", true},
        {"0.0.0.0", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"192.0.2.1", false},
        {"198.18.0.1", false},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"fd12::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:93.184.216.34", true},
        {"64:ff9b::a00:1", false},
        {"2002:7f00:1::", false},
        {"2001:db8::1", false},
        {"2606:2800:220:1::", true},
        {"2a00:1450:4001::200e", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_public_address(QHostAddress(QString::fromLatin1(c.address))), c.ok) << c.address;
}
