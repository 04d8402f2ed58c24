/*
 * Parses published cross-signing keys into a checked identity, remembers how far each user's
 * master key is trusted, and builds signature upload bodies. parse_user_identity checks the links
 * from the master key to its subkeys once, so later code can rely on a present subkey being signed
 * by the master. Whether that master is the right one is a separate question, which IdentityTrust
 * answers from a pinned key and two flags per user that survive restarts through to_json and
 * from_json. The upload functions share one helper that strips old signatures and adds one new
 * one.
 */
#include "matrix/crypto/identity.h"

#include <algorithm>

#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/ids.h"

namespace mx::crypto {

namespace {

// Accepts a key object just when its owner, usage and key name agree; any mismatch gives nullopt,
// so a caller cannot tell which check failed. A null pointer is allowed and means the key was not
// published.
std::optional<CrossSigningKey> single_key(std::string_view user_id, const json* key, std::string_view usage) {
    if (!key || !key->is_object() || get_string(*key, "user_id") != user_id) return std::nullopt;
    const json* usages = get_array(*key, "usage");
    if (!usages || std::find(usages->begin(), usages->end(), json(std::string(usage))) == usages->end())
        return std::nullopt;
    const json* keys = get_object(*key, "keys");
    // Requiring exactly one key leaves no doubt about which one the object stands for, and makes
    // the begin() below valid to read.
    if (!keys || keys->size() != 1) return std::nullopt;
    auto first = keys->begin();
    // The key name has to repeat the value: {"ed25519:AbC": "AbC"} passes, {"ed25519:XyZ": "AbC"}
    // does not.
    if (!first->is_string() || first.key() != "ed25519:" + first->get<std::string>()) return std::nullopt;
    return CrossSigningKey{first->get<std::string>(), *key};
}

// Cross-signing keys use their own public key as the key name, so one string serves both to find
// the signature and to check it.
bool signed_by(const json& object, std::string_view user_id, const std::string& ed25519) {
    auto key_id = KeyId::make("ed25519", ed25519);
    return key_id && verify_json_signature(object, user_id, *key_id, std::string_view(ed25519)).has_value();
}

// The object without signatures or unsigned data, signed anew; only our signature is kept.
Result<json> fresh_signature(json object, std::string_view user_id, std::string_view key_name,
                             const JsonSigner& signer) {
    // Matrix signatures do not cover these two members, so the new signature also holds for the
    // object as published. The parameter is a copy, and the caller's object keeps its signatures.
    object.erase("signatures");
    object.erase("unsigned");
    auto key_id = KeyId::make("ed25519", key_name);
    if (!key_id) return std::unexpected(key_id.error());
    return sign_json(std::move(object), user_id, *key_id, signer);
}

}  // namespace

// Without a self-signing key the answer is false. A present one was already checked against the
// master key by parse_user_identity.
bool UserIdentity::signs_device(const json& device_keys) const {
    return self_signing && signed_by(device_keys, user_id, self_signing->public_key);
}

std::vector<std::string> UserIdentity::all_keys() const {
    std::vector<std::string> out{master.public_key};
    if (self_signing) out.push_back(self_signing->public_key);
    if (user_signing) out.push_back(user_signing->public_key);
    return out;
}

// The master comes first because both subkeys are checked against it. A bad master fails the whole
// identity, while a bad subkey is just left empty, so a user with a broken self-signing key still
// has an identity but no device it vouches for.
Result<UserIdentity> parse_user_identity(std::string_view user_id, const json* master, const json* self_signing,
                                         const json* user_signing) {
    auto m = single_key(user_id, master, "master");
    if (!m) return fail(crypto_error(CryptoError::Malformed, "cross-signing: no valid master key"));
    UserIdentity id;
    id.user_id = std::string(user_id);
    id.master = std::move(*m);
    if (auto ssk = single_key(user_id, self_signing, "self_signing");
        ssk && signed_by(ssk->object, user_id, id.master.public_key))
        id.self_signing = std::move(*ssk);
    if (auto usk = single_key(user_id, user_signing, "user_signing");
        usk && signed_by(usk->object, user_id, id.master.public_key))
        id.user_signing = std::move(*usk);
    return id;
}

// Derives the public key from the seed and compares the unpadded base64 form, so a padded
// public_key would not match.
bool seed_matches(const SecretBytes& seed, std::string_view public_key) {
    if (seed.size() != 32) return false;
    auto pub = ed25519_public_key(seed);
    return pub && base64_encode_unpadded(*pub) == public_key;
}

std::string_view own_verification_state_name(OwnVerificationState s) {
    switch (s) {
        case OwnVerificationState::Unknown: return "unknown";
        case OwnVerificationState::Verified: return "verified";
        case OwnVerificationState::Unverified: return "unverified";
    }
    // Reached just for a value outside the enum; it also gives compilers a return on every path.
    return "unknown";
}

// Follows the chain from the trusted master down to this device, with the middle link already
// checked at parse time. Unknown wins over everything else: before the query, even a trusted
// master does not give Verified.
OwnVerificationState own_verification_state(bool queried, const std::optional<UserIdentity>& own_identity,
                                            bool master_trusted, const json* own_device_keys) {
    if (!queried) return OwnVerificationState::Unknown;
    if (!own_identity || !master_trusted || !own_device_keys) return OwnVerificationState::Unverified;
    return own_identity->signs_device(*own_device_keys) ? OwnVerificationState::Verified
                                                        : OwnVerificationState::Unverified;
}

// The first key seen is pinned without proof (trust on first use), and later sightings are
// compared with it.
void IdentityTrust::observe(const std::string& user_id, const std::string& master_key, bool signed_by_us) {
    auto [it, fresh] = users_.try_emplace(user_id);
    Entry& e = it->second;
    if (fresh || e.pinned_master.empty()) {
        e.pinned_master = master_key;
        e.verified = signed_by_us;
        return;
    }
    if (e.pinned_master != master_key) {
        // A verified user's new key needs the user's attention; an unverified one re-pins quietly.
        if (e.verified && !signed_by_us) {
            // The pin stays on the old key. With A verified and B seen unsigned, pinned_master
            // remains A and the violation is set; seeing A again does not clear it, which takes
            // mark_verified or withdraw_verification.
            e.violation = true;
        } else {
            e.pinned_master = master_key;
            e.verified = signed_by_us;
        }
        return;
    }
    // A missing signature does not lower trust, since the user may have been verified by SAS,
    // which passes through mark_verified.
    if (signed_by_us) e.verified = true;
}

// Creates the entry if needed and replaces any pin, so proof of a new key also ends a violation.
void IdentityTrust::mark_verified(const std::string& user_id, const std::string& master_key) {
    Entry& e = users_[user_id];
    e.pinned_master = master_key;
    e.verified = true;
    e.violation = false;
}

// The old pin is left in place. After A was verified and B caused a violation, this clears both
// flags, and the next observe() of B finds an unverified user and pins B.
void IdentityTrust::withdraw_verification(const std::string& user_id) {
    auto it = users_.find(user_id);
    if (it == users_.end()) return;
    it->second.verified = false;
    it->second.violation = false;
}

bool IdentityTrust::is_verified(const std::string& user_id) const {
    auto e = find(user_id);
    return e && e->verified && !e->violation;
}

bool IdentityTrust::has_violation(const std::string& user_id) const {
    auto e = find(user_id);
    return e && e->violation;
}

// Returns a pointer into the map, or null for an unknown user. Later calls can change the entry
// behind it.
const IdentityTrust::Entry* IdentityTrust::find(const std::string& user_id) const {
    auto it = users_.find(user_id);
    return it == users_.end() ? nullptr : &it->second;
}

json IdentityTrust::to_json() const {
    json out = json::object();
    for (const auto& [user, e] : users_)
        out[user] = json{{"master", e.pinned_master}, {"verified", e.verified}, {"violation", e.violation}};
    return out;
}

// An entry without a master string is skipped, and a missing flag reads as false, so incomplete
// data does not make a user verified.
IdentityTrust IdentityTrust::from_json(const json& j) {
    IdentityTrust t;
    if (!j.is_object()) return t;
    for (const auto& [user, e] : j.items()) {
        auto master = e.is_object() ? get_string(e, "master") : std::nullopt;
        if (!master) continue;
        t.users_[user] = Entry{*master, get_bool(e, "verified").value_or(false),
                               get_bool(e, "violation").value_or(false)};
    }
    return t;
}

// The device id is read from the signed object itself, so the upload path and the signed content
// cannot disagree.
Result<json> sign_device_upload(std::string_view user_id, const json& device_keys, const SecretBytes& self_signing_seed,
                                std::string_view self_signing_public) {
    auto device_id = get_string(device_keys, "device_id");
    if (!device_id) return fail(crypto_error(CryptoError::Malformed, "device keys without a device id"));
    auto signed_obj = fresh_signature(device_keys, user_id, self_signing_public, ed25519_signer(self_signing_seed));
    if (!signed_obj) return std::unexpected(signed_obj.error());
    return json{{std::string(user_id), {{*device_id, *signed_obj}}}};
}

// The body is filed under the other user's id and master public key, while the signature inside is
// under ours.
Result<json> sign_master_upload(std::string_view our_user_id, const UserIdentity& them,
                                const SecretBytes& user_signing_seed, std::string_view user_signing_public) {
    auto signed_obj = fresh_signature(them.master.object, our_user_id, user_signing_public,
                                      ed25519_signer(user_signing_seed));
    if (!signed_obj) return std::unexpected(signed_obj.error());
    return json{{them.user_id, {{them.master.public_key, *signed_obj}}}};
}

Result<json> sign_own_master_with_device(std::string_view user_id, std::string_view device_id, const UserIdentity& own,
                                         const std::function<Result<std::string>(std::string_view)>& device_signer) {
    auto signed_obj = fresh_signature(own.master.object, user_id, device_id, device_signer);
    if (!signed_obj) return std::unexpected(signed_obj.error());
    return json{{std::string(user_id), {{own.master.public_key, *signed_obj}}}};
}

}  // namespace mx::crypto
