// CryptoMachine: cross-signing keys for our own account.
#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/ids.h"
#include "matrix/crypto/machine/machine_impl.h"
#include "matrix/crypto/olm/pk.h"

namespace mx::crypto {

// An outdated entry counts as not published, because the cached keys may no longer match the
// server's. False can therefore also mean that our keys need to be queried again.
bool CryptoMachine::own_cross_signing_published() const {
    auto it = d_->users.find(d_->user);
    return it != d_->users.end() && !it->second.outdated && it->second.has_cross_signing();
}

// Generates three new key pairs, links them by signatures and returns two request bodies; sending
// them is left to the caller. Each failure return comes before put_secret, so a failed attempt
// leaves the stored secrets as they were.
Result<CryptoMachine::CrossSigningUpload> CryptoMachine::bootstrap_cross_signing() {
    auto& d = *d_;
    auto master = olm::PkSigning::generate();
    auto self_signing = olm::PkSigning::generate();
    auto user_signing = olm::PkSigning::generate();
    if (!master || !self_signing || !user_signing)
        return fail(crypto_error(CryptoError::Other, "generate cross-signing keys"));
    auto key_object = [&](const olm::PkSigning& k, const char* usage) {
        return json{{"user_id", d.user}, {"usage", {usage}}, {"keys", {{"ed25519:" + k.public_key(), k.public_key()}}}};
    };
    // The returned signer holds a reference to the key, so it must not outlive the key pairs in
    // this function.
    auto signer_of = [](const olm::PkSigning& k) -> JsonSigner {
        return [&k](std::string_view canonical) { return k.sign(canonical); };
    };
    // The key ids name who signs: the master for both subkeys, the self-signing key for this
    // device, and this device for the master. The user-signing key signs nothing here and needs no
    // id.
    auto master_id = KeyId::make("ed25519", master->public_key());
    auto ssk_id = KeyId::make("ed25519", self_signing->public_key());
    auto device_id = KeyId::make("ed25519", d.device);
    if (!master_id || !ssk_id || !device_id) return fail(crypto_error(CryptoError::Other, "cross-signing key ids"));

    // The master key is signed by this device too, so our other devices can tell it is ours.
    const auto& acc = d.account;
    auto device_signer = [&acc](std::string_view canonical) { return acc.sign(canonical); };
    auto master_obj = sign_json(key_object(*master, "master"), d.user, *device_id, device_signer);
    // Both subkeys are signed by the master, the link parse_user_identity demands before it keeps
    // them.
    auto ssk_obj = sign_json(key_object(*self_signing, "self_signing"), d.user, *master_id, signer_of(*master));
    auto usk_obj = sign_json(key_object(*user_signing, "user_signing"), d.user, *master_id, signer_of(*master));
    if (!master_obj || !ssk_obj || !usk_obj) return fail(crypto_error(CryptoError::Other, "sign cross-signing keys"));

    // Our device, signed by the new self-signing key; only the new signature is sent.
    json device_keys = d.signed_device_keys();
    // Drops the device's own signature from this copy, so the upload carries just the one added
    // below.
    device_keys.erase("signatures");
    auto signed_device = sign_json(device_keys, d.user, *ssk_id, signer_of(*self_signing));
    if (!signed_device) return std::unexpected(signed_device.error());

    // Stored before the upload: keys the server accepted must never be lost.
    for (auto [name, key] : {std::pair{"master", &*master}, std::pair{"self_signing", &*self_signing},
                             std::pair{"user_signing", &*user_signing}})
        d.put_secret("cross_signing", name, SecretString(base64_encode_unpadded(key->seed().bytes())));

    CrossSigningUpload out;
    // This body publishes the keys and has to be accepted first, since the device signature in the
    // other body can be checked just against the new self-signing key.
    out.device_signing = json{
        {"master_key", *master_obj}, {"self_signing_key", *ssk_obj}, {"user_signing_key", *usk_obj}};
    out.signatures = json{{d.user, {{d.device, *signed_device}}}};
    return out;
}

}  // namespace mx::crypto
