/*
 * Creates, restores, saves and uses a libolm account. Both create and unpickle first set up the
 * buffer, then let libolm fill it, then run load_identity, so a returned account has its public
 * keys cached. One-time and fallback keys follow a cycle: generate, read the unpublished ones,
 * upload them, then mark them as published, after which the getters no longer list them. Nothing
 * is saved on its own, so a change to the keys lasts only if the account is pickled again.
 */
#include "matrix/crypto/olm/account.h"

#include <nlohmann/json.hpp>

#include "matrix/crypto/olm/olm_common.h"
#include "matrix/crypto/olm/olm_error.h"
#include "matrix/crypto/olm/pickle.h"
#include "matrix/crypto/olm/session.h"

namespace mx::olm {

using detail::random_secret;
using detail::writable;

namespace {
// Libolm keeps the last error inside the account object, so read it straight after the failing
// call and while the account still exists.
Error account_failure(std::string_view what, ::OlmAccount* a) { return olm_failure(what, olm_account_last_error(a)); }

// Turns libolm's key listing into upload ids: {"curve25519":{"AAAAAQ":"key"}} becomes
// "signed_curve25519:AAAAAQ" -> "key". The prefix names the signed form, but no signature is added
// here; the values are still bare public keys.
Result<std::map<std::string, std::string>> curve_keys(const std::string& text) {
    // With exceptions off, bad JSON yields a discarded value, which the is_object check below
    // rejects.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    std::map<std::string, std::string> out;
    if (!doc.is_object()) return fail(crypto_error(CryptoError::Other, "olm returned malformed keys"));
    auto it = doc.find("curve25519");
    // A missing section means no keys, not an error, so callers get an empty map.
    if (it == doc.end() || !it->is_object()) return out;
    for (auto& [id, key] : it->items())
        if (key.is_string()) out["signed_curve25519:" + id] = key.get<std::string>();
    return out;
}
}  // namespace

Result<OlmAccount> OlmAccount::create() {
    OlmAccount a;
    // Libolm builds the object in place inside this memory, so the buffer must exist before raw()
    // is used, even to ask for the random length.
    a.buf_ = decltype(a.buf_)(olm_account_size(), [](void* m) { return olm_account(m); });
    auto random = random_secret(olm_create_account_random_length(a.raw()));
    if (olm_create_account(a.raw(), random.data(), random.size()) == olm_error())
        return fail(account_failure("create account", a.raw()));
    if (auto r = a.load_identity(); !r) return std::unexpected(r.error());
    return a;
}

// The envelope is checked before libolm sees the data, so a pickle of another object type is
// refused by name. A wrong key is only noticed by libolm, when it decrypts the inner pickle.
Result<OlmAccount> OlmAccount::unpickle(std::string_view envelope, const SecretBytes& key) {
    auto inner = unwrap_pickle("account", envelope);
    if (!inner) return std::unexpected(inner.error());
    OlmAccount a;
    a.buf_ = decltype(a.buf_)(olm_account_size(), [](void* m) { return olm_account(m); });
    // Libolm decodes and decrypts the pickle in place, which would destroy the caller's data
    // without this copy.
    auto buf = writable(inner->view());
    if (olm_unpickle_account(a.raw(), key.data(), key.size(), buf.data(), buf.size()) == olm_error())
        return fail(account_failure("load account", a.raw()));
    if (auto r = a.load_identity(); !r) return std::unexpected(r.error());
    return a;
}

Result<SecretString> OlmAccount::pickle(const SecretBytes& key) const {
    SecretBytes out(olm_pickle_account_length(raw()));
    // The result is the number of bytes written, or olm_error(); check it before using it as a
    // length.
    std::size_t n = olm_pickle_account(raw(), key.data(), key.size(), out.data(), out.size());
    if (n == olm_error()) return fail(account_failure("save account", raw()));
    return wrap_pickle("account", detail::secret_text(out, n));
}

// Must run after the account is created or unpickled. The identity keys stay fixed for the life of
// an account, so reading them once is enough.
Result<void> OlmAccount::load_identity() {
    std::vector<std::uint8_t> out(olm_account_identity_keys_length(raw()));
    std::size_t n = olm_account_identity_keys(raw(), out.data(), out.size());
    if (n == olm_error()) return fail(account_failure("identity keys", raw()));
    auto doc = nlohmann::json::parse(detail::plain_text(out, n), nullptr, false);
    // The object test must come first, since operator[] throws on other JSON types. For an absent
    // member it inserts null, which then fails is_string.
    if (!doc.is_object() || !doc["curve25519"].is_string() || !doc["ed25519"].is_string())
        return fail(crypto_error(CryptoError::Other, "olm returned malformed identity keys"));
    identity_ = {doc["curve25519"].get<std::string>(), doc["ed25519"].get<std::string>()};
    return {};
}

// Signs the exact bytes given with the account's ed25519 key. A JSON caller must therefore pass
// the same serialization the verifier will rebuild.
Result<std::string> OlmAccount::sign(std::string_view message) const {
    std::vector<std::uint8_t> out(olm_account_signature_length(raw()));
    std::size_t n = olm_account_sign(raw(), message.data(), message.size(), out.data(), out.size());
    if (n == olm_error()) return fail(account_failure("sign", raw()));
    return detail::plain_text(out, n);
}

std::size_t OlmAccount::max_one_time_keys() const { return olm_account_max_number_of_one_time_keys(raw()); }

// Libolm stores at most max_one_time_keys() keys and discards the oldest beyond that, so subtract
// those still held when choosing n.
Result<void> OlmAccount::generate_one_time_keys(std::size_t n) {
    auto random = random_secret(olm_account_generate_one_time_keys_random_length(raw(), n));
    if (olm_account_generate_one_time_keys(raw(), n, random.data(), random.size()) == olm_error())
        return fail(account_failure("generate one-time keys", raw()));
    return {};
}

// Reading does not change the account: the same keys come back until mark_keys_as_published is
// called.
Result<std::map<std::string, std::string>> OlmAccount::one_time_keys() const {
    std::vector<std::uint8_t> out(olm_account_one_time_keys_length(raw()));
    std::size_t n = olm_account_one_time_keys(raw(), out.data(), out.size());
    if (n == olm_error()) return fail(account_failure("one-time keys", raw()));
    return curve_keys(detail::plain_text(out, n));
}

// Libolm keeps the previous fallback key beside the new one, so messages already sent to the old
// key can still be opened.
Result<void> OlmAccount::generate_fallback_key() {
    auto random = random_secret(olm_account_generate_fallback_key_random_length(raw()));
    if (olm_account_generate_fallback_key(raw(), random.data(), random.size()) == olm_error())
        return fail(account_failure("generate fallback key", raw()));
    return {};
}

Result<std::map<std::string, std::string>> OlmAccount::unpublished_fallback_key() const {
    std::vector<std::uint8_t> out(olm_account_unpublished_fallback_key_length(raw()));
    std::size_t n = olm_account_unpublished_fallback_key(raw(), out.data(), out.size());
    if (n == olm_error()) return fail(account_failure("fallback key", raw()));
    return curve_keys(detail::plain_text(out, n));
}

// After this, late messages that used the previous fallback key can no longer be decrypted.
void OlmAccount::forget_old_fallback_key() { olm_account_forget_old_fallback_key(raw()); }

// Covers the one-time keys and the fallback key together, so call it only once the upload of both
// has succeeded.
void OlmAccount::mark_keys_as_published() { olm_account_mark_keys_as_published(raw()); }

// The session records which one-time key it used, and libolm removes that one. It fails if the
// account holds no match.
Result<void> OlmAccount::remove_one_time_keys(OlmSession& session) {
    if (olm_remove_one_time_keys(raw(), session.raw()) == olm_error())
        return fail(account_failure("remove one-time key", raw()));
    return {};
}

}  // namespace mx::olm
