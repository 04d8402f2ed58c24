#pragma once
// Keys and record encryption of the search index: HKDF-SHA256 subkeys, HMAC-SHA256 keyed
// hashes, ChaCha20-Poly1305 records (nonce | ciphertext | tag).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kivo::search {

using Key32 = std::array<std::uint8_t, 32>;
using Hash32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRecordOverhead = kNonceSize + kTagSize;

// Bytes from the operating system's cryptographic generator.
void random_bytes(std::span<std::uint8_t> out);

Key32 derive_index_subkey(const Key32& index_key, std::string_view info);

std::span<const std::uint8_t> as_bytes(std::string_view text);

// HMAC-SHA256 under one subkey. The keyed state is prepared once so each hash costs one MAC.
class KeyedHasher {
public:
    explicit KeyedHasher(const Key32& key);
    ~KeyedHasher();
    KeyedHasher(const KeyedHasher&) = delete;
    KeyedHasher& operator=(const KeyedHasher&) = delete;

    Hash32 hash(std::span<const std::uint8_t> data) const;
    Hash32 hash(std::string_view text) const { return hash(as_bytes(text)); }

private:
    void* ctx_;  // EVP_MAC_CTX holding the key; duplicated per call
};

Hash32 keyed_hash(const Key32& subkey, std::span<const std::uint8_t> data);

// "t" + base-36 digits of the number, most significant first.
std::string token_text(std::uint64_t n);

Result<std::vector<std::uint8_t>> encrypt_record(const Key32& content_key, std::span<const std::uint8_t> plaintext);
Result<std::vector<std::uint8_t>> decrypt_record(const Key32& content_key, std::span<const std::uint8_t> record);

}  // namespace kivo::search
