#pragma once
// The pure parts of m.sas.v1: which bytes the key agreement yields, how they become emoji or
// numbers, the MAC info strings and the commitment over the start message.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx::crypto {

struct SasEmoji {
    int index = 0;  // 0..63 in the shared table
    std::string_view symbol;
    std::string_view description;  // English
    bool operator==(const SasEmoji&) const = default;
};

// The 64-entry table every client shares, in index order.
std::span<const SasEmoji> sas_emoji_table();

// One side of the key agreement: who, which device, its ephemeral curve25519 key.
struct SasParty {
    std::string user_id;
    std::string device_id;
    std::string public_key;
};

// HKDF info for curve25519-hkdf-sha256.
std::string sas_info(const SasParty& starter, const SasParty& acceptor, std::string_view flow_id);

// The first 42 bits as seven 6-bit indices; needs at least 6 bytes.
std::array<SasEmoji, 7> sas_emoji(std::span<const std::uint8_t> bytes);
// The first 39 bits as three 13-bit numbers, each plus 1000; needs at least 5 bytes.
std::array<std::uint16_t, 3> sas_decimals(std::span<const std::uint8_t> bytes);

// MAC info for one key (key_id like "ed25519:DEVICE") or, with key_id "KEY_IDS", for the list.
std::string sas_mac_info(std::string_view sender_user, std::string_view sender_device, std::string_view receiver_user,
                         std::string_view receiver_device, std::string_view flow_id, std::string_view key_id);

// Unpadded base64 SHA-256 of the acceptor's public key followed by the canonical start content.
Result<std::string> sas_commitment(std::string_view public_key, const json& start_content);

}  // namespace mx::crypto
