/*
 * Turns the JSON of a key query into devices and cross-signing keys, accepting only what carries
 * the right signature. The checks form a chain: a device signs its own keys, the master key signs
 * the self-signing key, and the self-signing key signs devices. The functions keep no state and
 * report a failed check as an empty result or false, so the caller decides what to do with a
 * rejected key.
 */
#include "matrix/crypto/machine/devices.h"

#include <algorithm>

#include "matrix/core/canonical_json.h"
#include "matrix/core/ids.h"
#include "matrix/core/json.h"

namespace mx::crypto {

namespace {

// The single public key of a cross-signing key object with the given usage.
std::optional<std::string> single_key(const std::string& user_id, const json* key, std::string_view usage) {
    if (!key || !key->is_object() || get_string(*key, "user_id") != user_id) return std::nullopt;
    const json* usages = get_array(*key, "usage");
    // The usage must be listed, so a key published for one role is not taken for another.
    if (!usages || std::find(usages->begin(), usages->end(), json(std::string(usage))) == usages->end())
        return std::nullopt;
    const json* keys = get_object(*key, "keys");
    if (!keys || keys->size() != 1) return std::nullopt;
    auto first = keys->begin();
    // The key's name has to repeat its value, as in "ed25519:ABC" with the value "ABC".
    if (!first->is_string() || first.key() != "ed25519:" + first->get<std::string>()) return std::nullopt;
    return first->get<std::string>();
}

bool signed_by(const json& object, const std::string& user_id, const std::string& ed25519) {
    // Cross-signing keys have no device id, so the public key itself is the second part of the key
    // id.
    auto key_id = KeyId::make("ed25519", ed25519);
    return key_id && verify_json_signature(object, user_id, *key_id, std::string_view(ed25519)).has_value();
}

}  // namespace

std::optional<Device> parse_device_keys(const std::string& user_id, const std::string& device_id, const json& keys) {
    if (!keys.is_object() || get_string(keys, "user_id") != user_id || get_string(keys, "device_id") != device_id)
        return std::nullopt;
    const json* key_map = get_object(keys, "keys");
    if (!key_map) return std::nullopt;
    auto curve = get_string(*key_map, "curve25519:" + device_id);
    auto ed = get_string(*key_map, "ed25519:" + device_id);
    if (!curve || !ed || curve->empty() || ed->empty()) return std::nullopt;
    auto key_id = KeyId::make("ed25519", device_id);
    // The signature is checked with the key from the same object: it shows that the holder of that
    // ed25519 key vouches for the curve25519 key beside it.
    if (!key_id || !verify_json_signature(keys, user_id, *key_id, std::string_view(*ed))) return std::nullopt;
    Device d;
    d.user_id = user_id;
    d.device_id = device_id;
    d.curve25519 = *curve;
    d.ed25519 = *ed;
    if (const json* algs = get_array(keys, "algorithms"))
        for (const auto& a : *algs)
            if (a.is_string()) d.algorithms.push_back(a.get<std::string>());
    if (const json* uns = get_object(keys, "unsigned"))
        if (auto name = get_string(*uns, "device_display_name")) d.display_name = *name;
    // Kept whole because later signature checks need every published field.
    d.keys = keys;
    return d;
}

bool is_cross_signed(const json& device_keys, const std::string& user_id, const std::string& self_signing_key) {
    return signed_by(device_keys, user_id, self_signing_key);
}

CrossSigningKeys parse_cross_signing(const std::string& user_id, const json* master, const json* self_signing) {
    CrossSigningKeys out;
    out.master = single_key(user_id, master, "master");
    if (!out.master) return out;
    auto ssk = single_key(user_id, self_signing, "self_signing");
    // A self-signing key the master has not signed is left out, while the master is still
    // returned.
    if (ssk && signed_by(*self_signing, user_id, *out.master)) out.self_signing = ssk;
    return out;
}

}  // namespace mx::crypto
