#pragma once
// Checks on published device and cross-signing keys. Everything here comes from the server and
// is hostile until its signatures check out.
#include <optional>
#include <string>

#include "matrix/crypto/machine/crypto_machine.h"

namespace mx::crypto {

// A device object whose user id and device id match, with both keys and a valid self-signature.
std::optional<Device> parse_device_keys(const std::string& user_id, const std::string& device_id, const json& keys);

// Whether the owner's self-signing key (unpadded base64 ed25519) signed the device keys.
bool is_cross_signed(const json& device_keys, const std::string& user_id, const std::string& self_signing_key);

struct CrossSigningKeys {
    std::optional<std::string> master;
    std::optional<std::string> self_signing;  // only when the master key signed it
};
CrossSigningKeys parse_cross_signing(const std::string& user_id, const json* master, const json* self_signing);

}  // namespace mx::crypto
