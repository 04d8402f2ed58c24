/*
 * Converts bytes to base64 text and back through one encoder and one decoder, which take the
 * alphabet as a parameter so that the standard and URL-safe forms share their logic. The public
 * functions at the end only choose the alphabet and the padding. Nothing is kept between calls,
 * and empty input gives empty output both ways.
 */
#include "matrix/core/base64.h"

#include <array>

namespace mx {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46, so "TWFu".
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = in.size() - i;
    // One byte fills two characters, the second ending in four zero bits: "M" gives "TQ", or
    // "TQ==" when padded.
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

Result<std::vector<std::uint8_t>> decode(std::string_view text, std::string_view alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    // The cast matters where char is signed: a byte of 0x80 or more would become a negative index.
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = int(i);

    // Padding, when present, must complete the last quantum exactly.
    std::size_t len = text.size();
    std::size_t pads = 0;
    // At most two '=' are taken off; a third stays in the text and fails below as an invalid
    // character.
    while (len && text[len - 1] == '=' && pads < 2) {
        --len;
        ++pads;
    }
    if (pads && text.size() % 4 != 0) return fail(ErrorKind::Json, "invalid base64 padding");
    // A single leftover character holds 6 bits, too few for a byte.
    if (len % 4 == 1) return fail(ErrorKind::Json, "invalid base64 length");

    std::vector<std::uint8_t> out;
    out.reserve(len * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const int v = table[static_cast<unsigned char>(text[i])];
        if (v < 0) return fail(ErrorKind::Json, "invalid base64 character");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // At most 12 bits are pending here, so older bits shifted out of acc have already been
        // written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode_unpadded(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, false); }
std::string base64_url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) { return decode(text, kStandard); }
Result<std::vector<std::uint8_t>> base64_url_decode(std::string_view text) { return decode(text, kUrlSafe); }

}  // namespace mx
