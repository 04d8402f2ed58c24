/*
 * Draws bytes from OpenSSL's generator, maps them to URL-safe text, and compares byte ranges or
 * strings through one shared comparison.
 */
#include "matrix/core/random.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace mx {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    // RAND_bytes reports success as 1, so any other result aborts. A zero n skips the call and
    // gives an empty vector.
    if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
    return out;
}

std::string random_url_safe(std::size_t n) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(n);
    // 64 symbols: the low 6 bits of a random byte pick one without bias.
    for (auto b : random_bytes(n)) out += alphabet[b & 0x3F];
    return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // CRYPTO_memcmp takes a single length, so sizes must match first; a mismatch returns at once
    // without looking at the contents.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                               std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace mx
