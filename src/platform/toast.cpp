// Notification groups and the toast document: plain text work, the same on every system.
#include <bit>
#include <cstdio>

#include "platform/desktop.h"

namespace kivo::platform {

namespace {

// SipHash with c compression and d finalization rounds, keys k0 and k1.
std::uint64_t siphash(std::string_view bytes, int c, int d, std::uint64_t k0, std::uint64_t k1) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    auto block = [&](std::uint64_t m) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        // Bytes are joined low byte first by shifts, so the hash is the same whatever the byte
        // order of the machine.
        for (int j = 0; j < 8; ++j) m |= std::uint64_t(p[i + j]) << (8 * j);
        block(m);
    }
    // The last block holds the 0 to 7 bytes left over, with the length modulo 256 in its top byte.
    // For 11 bytes the loop above takes 8, the other 3 fill the low bytes and 11 goes into the top
    // one.
    std::uint64_t last = std::uint64_t(n & 0xff) << 56;
    for (std::size_t j = 0; i + j < n; ++j) last |= std::uint64_t(p[i + j]) << (8 * j);
    block(last);
    v2 ^= 0xff;
    for (int r = 0; r < d; ++r) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// Depends on the room id alone, so clearing a room computes the very group its toasts were shown
// with and no list has to be kept. The result has 16 hex digits, zero-padded; the 17th char of the
// buffer is the terminator.
std::string toast_group(std::string_view room_id) {
    std::string bytes(room_id);
    bytes.push_back(static_cast<char>(0xFF));
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(siphash(bytes, 1, 3, 0, 0)));
    return out;
}

// One pass over the input, so the & of an entity just written is not escaped again: "a<b & c"
// becomes "a&lt;b &amp; c".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string toast_xml(std::string_view title, const std::optional<std::string>& detail, std::string_view body,
                      bool sound) {
    std::string x = R"(<toast><visual><binding template="ToastGeneric">)";
    auto line = [&](std::string_view t) { x += "<text>" + xml_escape(t) + "</text>"; };
    line(title);
    // An engaged but empty detail still adds its own empty text element; only nullopt leaves it
    // out.
    if (detail) line(*detail);
    line(body);
    x += "</binding></visual>";
    if (!sound) x += R"(<audio silent="true"/>)";
    x += "</toast>";
    return x;
}

}  // namespace kivo::platform
