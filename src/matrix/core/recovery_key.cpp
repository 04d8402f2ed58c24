/*
 * Converts a 32-byte key to spaced base58 text and back. Encoding frames the key with two prefix
 * bytes and a parity byte, converts the 35 bytes to base58 and groups the characters in fours.
 * Decoding drops whitespace, reverses the base conversion, then checks length, prefix and parity
 * in that order before returning the middle 32 bytes.
 */
#include "matrix/core/recovery_key.h"

#include <array>
#include <vector>

namespace mx {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::uint8_t kPrefix0 = 0x8B;
constexpr std::uint8_t kPrefix1 = 0x01;
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kEncodedLength = 2 + kKeyLength + 1;

Error invalid(std::string text) { return crypto_error(CryptoError::InvalidRecoveryKey, std::move(text)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Plain base-conversion; the input is 35 bytes, so quadratic time does not matter. Every
// intermediate lives in a cleansing buffer since it is key material.
SecretString base58_encode(std::span<const std::uint8_t> in) {
    std::size_t zeros = 0;
    while (zeros < in.size() && in[zeros] == 0) ++zeros;
    // Rounded up so the digits always fit: 35 bytes give 35 * 138 / 100 + 1 = 49 slots.
    SecretBytes digits(in.size() * 138 / 100 + 1);  // log(256)/log(58)
    std::size_t used = 0;
    for (std::size_t i = zeros; i < in.size(); ++i) {
        unsigned carry = in[i];
        // The digits are a base-58 number, least significant first; each input byte multiplies it
        // by 256 and adds itself. Bytes 01 00 give digits {1}, then 256 = 4 * 58 + 24 gives {24,
        // 4}, written in reverse as "5R".
        for (std::size_t j = 0; j < used; ++j) {
            carry += static_cast<unsigned>(digits.data()[j]) << 8;
            digits.data()[j] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.data()[used++] = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
    }
    SecretString out;
    // Leading zero bytes add nothing to the number, so each is written as its own character;
    // otherwise decoding would return fewer bytes.
    for (std::size_t i = 0; i < zeros; ++i) out.push_back(kAlphabet[0]);
    for (std::size_t i = used; i-- > 0;) out.push_back(kAlphabet[digits.data()[i]]);
    return out;
}

Result<SecretBytes> base58_decode(std::string_view in) {
    std::array<int, 256> table;
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = int(i);
    std::size_t zeros = 0;
    while (zeros < in.size() && in[zeros] == kAlphabet[0]) ++zeros;
    SecretBytes bytes(in.size() * 733 / 1000 + 1);  // log(58)/log(256)
    std::size_t used = 0;
    for (std::size_t i = zeros; i < in.size(); ++i) {
        const int v = table[static_cast<unsigned char>(in[i])];
        if (v < 0) return fail(invalid("recovery key has a character outside base58"));
        unsigned carry = static_cast<unsigned>(v);
        // The inverse step: multiply the little-endian byte number by 58 and add the new digit.
        // "5R" gives {4}, then 4 * 58 + 24 = 256, stored as {0, 1}.
        for (std::size_t j = 0; j < used; ++j) {
            carry += static_cast<unsigned>(bytes.data()[j]) * 58;
            bytes.data()[j] = static_cast<std::uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry) {
            bytes.data()[used++] = static_cast<std::uint8_t>(carry & 0xFF);
            carry >>= 8;
        }
    }
    SecretBytes out(zeros + used);
    for (std::size_t i = 0; i < used; ++i) out.data()[zeros + i] = bytes.data()[used - 1 - i];
    return out;
}

SecretString encode_recovery_key(std::span<const std::uint8_t> key) {
    if (key.size() != kKeyLength) return {};
    SecretBytes raw(kEncodedLength);
    auto* p = raw.data();
    p[0] = kPrefix0;
    p[1] = kPrefix1;
    std::uint8_t parity = 0;
    for (std::size_t i = 0; i < kKeyLength; ++i) p[2 + i] = key[i];
    // Covers the prefix as well as the key, so XORing all 35 bytes, parity included, gives 0;
    // decode_recovery_key relies on this.
    for (std::size_t i = 0; i + 1 < kEncodedLength; ++i) parity ^= p[i];
    p[kEncodedLength - 1] = parity;
    const SecretString plain = base58_encode(raw.bytes());
    SecretString out;
    const auto v = plain.view();
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i && i % 4 == 0) out.push_back(' ');
        out.push_back(v[i]);
    }
    return out;
}

Result<SecretBytes> decode_recovery_key(std::string_view text) {
    SecretString compact;
    for (char c : text)
        if (!is_space(c)) compact.push_back(c);
    if (compact.empty()) return fail(invalid("recovery key is empty"));
    auto raw = base58_decode(compact.view());
    if (!raw) return fail(std::move(raw.error()));
    // Must come before the prefix check and the subspan below, which index into the buffer without
    // checking bounds.
    if (raw->size() != kEncodedLength) return fail(invalid("recovery key has the wrong length"));
    const auto b = raw->bytes();
    if (b[0] != kPrefix0 || b[1] != kPrefix1) return fail(invalid("recovery key has the wrong prefix"));
    std::uint8_t parity = 0;
    for (auto byte : b) parity ^= byte;
    if (parity != 0) return fail(invalid("recovery key parity check failed"));
    return SecretBytes(b.subspan(2, kKeyLength));
}

}  // namespace mx
