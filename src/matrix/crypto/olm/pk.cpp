/*
 * Encrypts to a public key, decrypts with the matching private key, and signs from a seed. The
 * three parts of the PkMessage that encrypt returns are what PkDecryption::decrypt takes back.
 * Decryption and signing objects are built from raw secret bytes of an exact length, and generate
 * sends random bytes through that same path. There are no pickles here: the private key or the
 * seed is enough to rebuild the object.
 */
#include "matrix/crypto/olm/pk.h"

#include "matrix/crypto/olm/olm_common.h"
#include "matrix/crypto/olm/olm_error.h"

namespace mx::olm {

using detail::random_secret;
using detail::writable;

// Needs only the recipient's public key, in base64, so the encrypting side never holds the secret.
Result<PkEncryption> PkEncryption::create(std::string_view recipient_public_key) {
    PkEncryption e;
    e.buf_ = decltype(e.buf_)(olm_pk_encryption_size(), [](void* m) { return olm_pk_encryption(m); });
    if (olm_pk_encryption_set_recipient_key(e.buf_.get(), recipient_public_key.data(), recipient_public_key.size()) ==
        olm_error())
        return fail(olm_failure("pk recipient", olm_pk_encryption_last_error(e.buf_.get())));
    return e;
}

// Each call makes a new ephemeral key pair, so the same plaintext encrypts differently each time.
// The receiver needs the ciphertext, the mac and the ephemeral public key together.
Result<PkMessage> PkEncryption::encrypt(std::string_view plaintext) {
    auto* p = buf_.get();
    std::vector<std::uint8_t> ct(olm_pk_ciphertext_length(p, plaintext.size()));
    std::vector<std::uint8_t> mac(olm_pk_mac_length(p));
    std::vector<std::uint8_t> eph(olm_pk_key_length());
    // These bytes become the ephemeral private key, so they are held as a secret and used for one
    // message.
    auto random = random_secret(olm_pk_encrypt_random_length(p));
    if (olm_pk_encrypt(p, plaintext.data(), plaintext.size(), ct.data(), ct.size(), mac.data(), mac.size(), eph.data(),
                       eph.size(), random.data(), random.size()) == olm_error())
        return fail(olm_failure("pk encrypt", olm_pk_encryption_last_error(p)));
    // Libolm gives exact output lengths here, so whole buffers are converted without a separate
    // count.
    return PkMessage{detail::plain_text(ct, ct.size()), detail::plain_text(mac, mac.size()),
                     detail::plain_text(eph, eph.size())};
}

Result<PkDecryption> PkDecryption::from_private_key(const SecretBytes& private_key) {
    // Requires the exact length, so an oversized key is refused and not cut short. No libolm
    // object exists yet to supply an error, so the text is written in olm_failure's format and
    // olm_error_name can still read it.
    if (private_key.size() != olm_pk_private_key_length())
        return fail(crypto_error(CryptoError::Olm, "pk key: INVALID_INPUT"));
    PkDecryption d;
    d.buf_ = decltype(d.buf_)(olm_pk_decryption_size(), [](void* m) { return olm_pk_decryption(m); });
    std::vector<std::uint8_t> pub(olm_pk_key_length());
    // One call stores the key pair in the object and writes the base64 public key to pub.
    if (olm_pk_key_from_private(d.buf_.get(), pub.data(), pub.size(), private_key.data(), private_key.size()) ==
        olm_error())
        return fail(olm_failure("pk key", olm_pk_decryption_last_error(d.buf_.get())));
    d.public_key_ = detail::plain_text(pub, pub.size());
    return d;
}

// Any random bytes of the right length make a valid private key, so no retry is needed.
Result<PkDecryption> PkDecryption::generate() { return from_private_key(random_secret(olm_pk_private_key_length())); }

// Returns raw bytes, not base64, in the form from_private_key accepts.
Result<SecretBytes> PkDecryption::private_key() const {
    SecretBytes out(olm_pk_private_key_length());
    if (olm_pk_get_private_key(buf_.get(), out.data(), out.size()) == olm_error())
        return fail(olm_failure("pk private key", olm_pk_decryption_last_error(buf_.get())));
    return out;
}

// The argument order is ephemeral, mac, ciphertext, which differs from the order in which encrypt
// fills PkMessage. All three are string views, so the compiler will not catch a swap.
Result<SecretString> PkDecryption::decrypt(std::string_view ephemeral, std::string_view mac,
                                           std::string_view ciphertext) const {
    // Only the ciphertext is decoded in place, so it alone needs a writable copy.
    auto ct = writable(ciphertext);
    SecretBytes out(olm_pk_max_plaintext_length(buf_.get(), ciphertext.size()));
    std::size_t n = olm_pk_decrypt(buf_.get(), ephemeral.data(), ephemeral.size(), mac.data(), mac.size(), ct.data(),
                                   ct.size(), out.data(), out.size());
    if (n == olm_error()) return fail(olm_failure("pk decrypt", olm_pk_decryption_last_error(buf_.get())));
    // The buffer was sized for the longest possible plaintext, so keep just the n bytes written.
    return detail::secret_text(out, n);
}

// The same seed always gives the same key pair, so storing the seed is enough to restore the
// signer.
Result<PkSigning> PkSigning::from_seed(const SecretBytes& seed) {
    if (seed.size() != olm_pk_signing_seed_length())
        return fail(crypto_error(CryptoError::Olm, "signing key: INVALID_INPUT"));
    PkSigning s;
    s.buf_ = decltype(s.buf_)(olm_pk_signing_size(), [](void* m) { return olm_pk_signing(m); });
    std::vector<std::uint8_t> pub(olm_pk_signing_public_key_length());
    if (olm_pk_signing_key_from_seed(s.buf_.get(), pub.data(), pub.size(), seed.data(), seed.size()) == olm_error())
        return fail(olm_failure("signing key", olm_pk_signing_last_error(s.buf_.get())));
    s.public_key_ = detail::plain_text(pub, pub.size());
    // Libolm has no call to read the seed back from a signing object, so a copy is kept beside it.
    s.seed_ = seed;
    return s;
}

Result<PkSigning> PkSigning::generate() { return from_seed(random_secret(olm_pk_signing_seed_length())); }

// The signature covers the message bytes exactly as passed and comes back as base64 of fixed
// length.
Result<std::string> PkSigning::sign(std::string_view message) const {
    std::vector<std::uint8_t> sig(olm_pk_signature_length());
    if (olm_pk_sign(buf_.get(), reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), sig.data(),
                    sig.size()) == olm_error())
        return fail(olm_failure("sign", olm_pk_signing_last_error(buf_.get())));
    return detail::plain_text(sig, sig.size());
}

}  // namespace mx::olm
