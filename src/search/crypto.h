#pragma once
// Keys and record encryption of the search index over the core helpers: HKDF-SHA256 subkeys
// under the index's own salt, HMAC-SHA256 keyed hashes, ChaCha20-Poly1305 records without
// associated data (nonce | ciphertext | tag).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"

namespace kivo::search {

using crypto::as_bytes;
using crypto::Hash32;
using crypto::Key32;
using crypto::random_bytes;
using KeyedHasher = crypto::HmacSha256;

Key32 derive_index_subkey(const Key32& index_key, std::string_view info);

// "t" + base-36 digits of the number, most significant first.
std::string token_text(std::uint64_t n);

Result<std::vector<std::uint8_t>> encrypt_record(const Key32& content_key, std::span<const std::uint8_t> plaintext);
Result<std::vector<std::uint8_t>> decrypt_record(const Key32& content_key, std::span<const std::uint8_t> record);

}  // namespace kivo::search
