/*
 * Derives the index's subkeys, writes numbers as token text, and seals or opens records under a
 * content key, turning failures into error results.
 */
#include "search/crypto.h"

namespace kivo::search {

Key32 derive_index_subkey(const Key32& index_key, std::string_view info) {
    // Different info strings give independent keys from one index key.
    return crypto::hkdf_sha256(index_key, as_bytes("chat.kivo.search"), info);
}

std::string token_text(std::uint64_t n) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // The largest 64-bit number takes 13 base-36 digits, so 16 fit.
    char buf[16];
    int len = 0;
    // Running at least once makes 0 "t0"; 35 gives "tz" and 36 "t10".
    do {
        buf[len++] = kDigits[n % 36];
        n /= 36;
    } while (n != 0);
    std::string out = "t";
    while (len > 0) out.push_back(buf[--len]);
    return out;
}

Result<std::vector<std::uint8_t>> encrypt_record(const Key32& content_key, std::span<const std::uint8_t> plaintext) {
    auto sealed = crypto::seal(content_key, {}, plaintext);
    if (!sealed) return fail("шифрование");
    return std::move(*sealed);
}

Result<std::vector<std::uint8_t>> decrypt_record(const Key32& content_key, std::span<const std::uint8_t> record) {
    if (record.size() < crypto::kNonceSize) return fail("короткая запись");
    auto plain = crypto::open(content_key, {}, record);
    if (!plain) return fail("расшифровка");
    return std::move(*plain);
}

}  // namespace kivo::search
