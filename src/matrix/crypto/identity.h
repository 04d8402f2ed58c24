#pragma once
// Cross-signing identities: parsing and checking a user's master, self-signing and user-signing
// keys, our own verification state, the trust we keep per user (pinned master keys, verified
// identities, verification violations), and the bodies of keys/signatures/upload.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/core/secret.h"

namespace mx::crypto {

struct CrossSigningKey {
    std::string public_key;  // unpadded base64 ed25519
    json object;             // as published
};

struct UserIdentity {
    std::string user_id;
    CrossSigningKey master;
    std::optional<CrossSigningKey> self_signing;  // only when the master key signed it
    std::optional<CrossSigningKey> user_signing;  // our own only; only when the master key signed it

    // Whether the self-signing key signed these device keys.
    bool signs_device(const json& device_keys) const;
    // Every public key of the identity (a device id equal to one of them is refused).
    std::vector<std::string> all_keys() const;
};

// From one user's entries of a keys/query response (master_keys, self_signing_keys,
// user_signing_keys). Fails (CryptoError::InvalidSignature / Malformed) unless the master key has
// usage "master", the user id matches and it carries exactly one key; subkeys with a wrong usage
// or no valid master signature are left out.
Result<UserIdentity> parse_user_identity(std::string_view user_id, const json* master, const json* self_signing,
                                         const json* user_signing);

// Whether a 32-byte seed is the private half of a published ed25519 key.
bool seed_matches(const SecretBytes& seed, std::string_view public_key);

enum class OwnVerificationState { Unknown, Verified, Unverified };
std::string_view own_verification_state_name(OwnVerificationState s);

// Unknown until our keys were queried; Verified when our device is signed by our self-signing
// key, that key by our master key, and the master key is trusted; otherwise Unverified.
OwnVerificationState own_verification_state(bool queried, const std::optional<UserIdentity>& own_identity,
                                            bool master_trusted, const json* own_device_keys);

// What we remember about each user's identity.
class IdentityTrust {
public:
    struct Entry {
        std::string pinned_master;
        bool verified = false;   // we verified this master key (SAS, recovery, our user-signing key)
        bool violation = false;  // the master key of a verified user changed
    };

    // A master key seen in a keys/query answer. `signed_by_us`: our user-signing key signed it
    // (or, for our own user, it is the master key whose private part we hold).
    void observe(const std::string& user_id, const std::string& master_key, bool signed_by_us);
    // A SAS or recovery proved this master key.
    void mark_verified(const std::string& user_id, const std::string& master_key);
    // Accept the current key after a change: the violation goes, and so does the old verification.
    void withdraw_verification(const std::string& user_id);

    bool is_verified(const std::string& user_id) const;
    bool has_violation(const std::string& user_id) const;
    const Entry* find(const std::string& user_id) const;

    json to_json() const;
    static IdentityTrust from_json(const json& j);  // skips malformed entries

private:
    std::map<std::string, Entry> users_;
};

// keys/signatures/upload bodies. Each signs with a seed and sends only the new signature.
// Our device (its published keys) with our self-signing key.
Result<json> sign_device_upload(std::string_view user_id, const json& device_keys, const SecretBytes& self_signing_seed,
                                std::string_view self_signing_public);
// Another user's master key with our user-signing key.
Result<json> sign_master_upload(std::string_view our_user_id, const UserIdentity& them,
                                const SecretBytes& user_signing_seed, std::string_view user_signing_public);
// Our master key with our device key (lets our other devices see it is ours).
Result<json> sign_own_master_with_device(std::string_view user_id, std::string_view device_id, const UserIdentity& own,
                                         const std::function<Result<std::string>(std::string_view)>& device_signer);

}  // namespace mx::crypto
