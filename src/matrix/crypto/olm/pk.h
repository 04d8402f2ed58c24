/*
 * Wraps three libolm objects, each held in an OlmBuffer that is paired with its clear function.
 * The default constructors are private, so outside code gets its first instance from a static
 * factory that can report failure. What PkEncryption::encrypt yields for a recipient key is opened
 * by the PkDecryption holding the matching private key; PkSigning stands apart from both.
 */
#pragma once
// libolm's public-key objects: encryption to a curve25519 key (key backups), its decryption, and
// Ed25519 signing from a seed (cross-signing keys).
#include <string>
#include <string_view>

#include <olm/pk.h>

#include "matrix/core/error.h"
#include "matrix/core/secret.h"
#include "matrix/crypto/olm/olm_buffer.h"

namespace mx::olm {

struct PkMessage {
    std::string ciphertext;
    std::string mac;
    std::string ephemeral;
};

class PkEncryption {
public:
    static Result<PkEncryption> create(std::string_view recipient_public_key);
    Result<PkMessage> encrypt(std::string_view plaintext);

private:
    PkEncryption() = default;
    detail::OlmBuffer<::OlmPkEncryption, olm_clear_pk_encryption> buf_;
};

class PkDecryption {
public:
    static Result<PkDecryption> generate();
    static Result<PkDecryption> from_private_key(const SecretBytes& private_key);
    const std::string& public_key() const { return public_key_; }
    Result<SecretBytes> private_key() const;
    // The argument order differs from the field order of PkMessage: ephemeral comes first and
    // ciphertext last. All three are string views, so a swap still compiles.
    Result<SecretString> decrypt(std::string_view ephemeral, std::string_view mac, std::string_view ciphertext) const;

private:
    PkDecryption() = default;
    detail::OlmBuffer<::OlmPkDecryption, olm_clear_pk_decryption> buf_;
    std::string public_key_;
};

class PkSigning {
public:
    static Result<PkSigning> generate();
    static Result<PkSigning> from_seed(const SecretBytes& seed);
    const std::string& public_key() const { return public_key_; }
    const SecretBytes& seed() const { return seed_; }
    Result<std::string> sign(std::string_view message) const;

private:
    PkSigning() = default;
    detail::OlmBuffer<::OlmPkSigning, olm_clear_pk_signing> buf_;
    std::string public_key_;
    SecretBytes seed_;
};

}  // namespace mx::olm
