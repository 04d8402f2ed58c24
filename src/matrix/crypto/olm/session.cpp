/*
 * Creates, restores, saves and uses Olm sessions on top of libolm. Each public factory starts from
 * make_empty(), lets libolm fill the session from an account or a pickle, and finishes with
 * load_id(), so a session is not handed out without its id. encrypt() and decrypt() then change
 * the ratchet state inside the buffer, which means a pickle taken earlier no longer reflects the
 * session. Input that libolm would overwrite is copied with writable() first.
 */
#include "matrix/crypto/olm/session.h"

#include "matrix/crypto/olm/account.h"
#include "matrix/crypto/olm/olm_common.h"
#include "matrix/crypto/olm/olm_error.h"
#include "matrix/crypto/olm/pickle.h"

namespace mx::olm {

using detail::random_secret;
using detail::writable;

namespace {
// Reads the error from the session object itself, so it has to run while that object is still
// alive.
Error session_failure(std::string_view what, ::OlmSession* s) { return olm_failure(what, olm_session_last_error(s)); }
}  // namespace

// Has no failing path, which is why the factories use its result unchecked. The session holds no
// keys yet, so it is of no use until a factory fills it.
Result<OlmSession> OlmSession::make_empty() {
    OlmSession s;
    s.buf_ = decltype(s.buf_)(olm_session_size(), [](void* m) { return olm_session(m); });
    return s;
}

// Has to run after libolm has established or restored the session, because the id is derived from
// the session's keys.
Result<void> OlmSession::load_id() {
    std::vector<std::uint8_t> out(olm_session_id_length(raw()));
    std::size_t n = olm_session_id(raw(), out.data(), out.size());
    if (n == olm_error()) return fail(session_failure("session id", raw()));
    id_ = detail::plain_text(out, n);
    return {};
}

Result<OlmSession> OlmSession::create_outbound(const OlmAccount& account, std::string_view their_curve25519,
                                               std::string_view their_one_time_key) {
    auto s = make_empty();
    auto random = random_secret(olm_create_outbound_session_random_length(s->raw()));
    if (olm_create_outbound_session(s->raw(), account.raw(), their_curve25519.data(), their_curve25519.size(),
                                    their_one_time_key.data(), their_one_time_key.size(), random.data(),
                                    random.size()) == olm_error())
        return fail(session_failure("create outbound session", s->raw()));
    if (auto r = s->load_id(); !r) return std::unexpected(r.error());
    return s;
}

// The one-time key that the message used stays in the account; removing it is a separate step for
// the caller.
Result<OlmSession> OlmSession::create_inbound(const OlmAccount& account, std::string_view prekey_body) {
    auto s = make_empty();
    auto body = writable(prekey_body);
    if (olm_create_inbound_session(s->raw(), account.raw(), body.data(), body.size()) == olm_error())
        return fail(session_failure("create inbound session", s->raw()));
    if (auto r = s->load_id(); !r) return std::unexpected(r.error());
    return s;
}

// Differs from create_inbound by also tying the message to a sender: libolm refuses it when the
// identity key inside is not their_curve25519.
Result<OlmSession> OlmSession::create_inbound_from(const OlmAccount& account, std::string_view their_curve25519,
                                                   std::string_view prekey_body) {
    auto s = make_empty();
    auto body = writable(prekey_body);
    if (olm_create_inbound_session_from(s->raw(), account.raw(), their_curve25519.data(), their_curve25519.size(),
                                        body.data(), body.size()) == olm_error())
        return fail(session_failure("create inbound session", s->raw()));
    if (auto r = s->load_id(); !r) return std::unexpected(r.error());
    return s;
}

Result<OlmSession> OlmSession::unpickle(std::string_view envelope, const SecretBytes& key) {
    auto inner = unwrap_pickle("session", envelope);
    if (!inner) return std::unexpected(inner.error());
    auto s = make_empty();
    // Unpickling decodes and decrypts in place, so libolm gets a copy it may destroy.
    auto buf = writable(inner->view());
    if (olm_unpickle_session(s->raw(), key.data(), key.size(), buf.data(), buf.size()) == olm_error())
        return fail(session_failure("load session", s->raw()));
    if (auto r = s->load_id(); !r) return std::unexpected(r.error());
    return s;
}

Result<SecretString> OlmSession::pickle(const SecretBytes& key) const {
    SecretBytes out(olm_pickle_session_length(raw()));
    std::size_t n = olm_pickle_session(raw(), key.data(), key.size(), out.data(), out.size());
    if (n == olm_error()) return fail(session_failure("save session", raw()));
    // unpickle() hands the same label to unwrap_pickle, so change both together.
    return wrap_pickle("session", detail::secret_text(out, n));
}

bool OlmSession::matches_inbound(std::string_view prekey_body) const {
    auto body = writable(prekey_body);
    // libolm returns 1 for a match, 0 for none and olm_error() for a message it cannot read.
    // Comparing with 1 makes a malformed body count as no match.
    return olm_matches_inbound_session(raw(), body.data(), body.size()) == 1;
}

bool OlmSession::matches_inbound_from(std::string_view their_curve25519, std::string_view prekey_body) const {
    auto body = writable(prekey_body);
    return olm_matches_inbound_session_from(raw(), their_curve25519.data(), their_curve25519.size(), body.data(),
                                            body.size()) == 1;
}

Result<OlmMessage> OlmSession::encrypt(std::string_view plaintext) {
    OlmMessage m;
    // This is the type of the message the next olm_encrypt call will produce, so it is read before
    // that call advances the session.
    m.type = static_cast<int>(olm_encrypt_message_type(raw()));
    auto random = random_secret(olm_encrypt_random_length(raw()));
    std::vector<std::uint8_t> out(olm_encrypt_message_length(raw(), plaintext.size()));
    std::size_t n = olm_encrypt(raw(), plaintext.data(), plaintext.size(), random.data(), random.size(), out.data(),
                                out.size());
    if (n == olm_error()) return fail(session_failure("encrypt", raw()));
    m.body = detail::plain_text(out, n);
    return m;
}

Result<SecretString> OlmSession::decrypt(int type, std::string_view body) {
    // Also guards the casts to size_t below, where -1 would turn into a huge value.
    if (type != 0 && type != 1) return fail(crypto_error(CryptoError::Olm, "decrypt: BAD_MESSAGE_TYPE"));
    // The length query destroys its input, so it gets a throwaway copy and the real decryption
    // below starts from a fresh one.
    auto probe = writable(body);
    std::size_t max = olm_decrypt_max_plaintext_length(raw(), static_cast<std::size_t>(type), probe.data(),
                                                       probe.size());
    if (max == olm_error()) return fail(session_failure("decrypt", raw()));
    auto input = writable(body);
    // max is only an upper bound on the plaintext; n, the length really written, decides how much
    // is returned.
    SecretBytes out(max);
    std::size_t n = olm_decrypt(raw(), static_cast<std::size_t>(type), input.data(), input.size(), out.data(),
                                out.size());
    if (n == olm_error()) return fail(session_failure("decrypt", raw()));
    return detail::secret_text(out, n);
}

bool OlmSession::has_received_message() const { return olm_session_has_received_message(raw()) != 0; }

}  // namespace mx::olm
