/*
 * Wraps the two halves of a Megolm session. The outbound half encrypts and moves its ratchet
 * forward with each message; its session_key is what from_session_key turns into an inbound half,
 * which decrypts from that index onwards. Each factory prepares a buffer, lets libolm fill it and
 * then calls load_id, so a returned session has its id cached. Both halves are saved through
 * wrap_pickle under different object names, so one cannot be loaded as the other.
 */
#include "matrix/crypto/olm/megolm.h"

#include "matrix/crypto/olm/olm_common.h"
#include "matrix/crypto/olm/olm_error.h"
#include "matrix/crypto/olm/pickle.h"

namespace mx::olm {

using detail::random_secret;
using detail::writable;

namespace {
// The error text lives in the session itself, so the session must still be alive and no other call
// on it may come in between.
Error out_failure(std::string_view what, ::OlmOutboundGroupSession* s) {
    return olm_failure(what, olm_outbound_group_session_last_error(s));
}
Error in_failure(std::string_view what, ::OlmInboundGroupSession* s) {
    return olm_failure(what, olm_inbound_group_session_last_error(s));
}
// Hands OlmBuffer the function that builds the object in its memory. Pair it with
// olm_outbound_group_session_size, as the two session types differ in size.
auto make_out() {
    return [](void* m) { return olm_outbound_group_session(m); };
}
auto make_in() {
    return [](void* m) { return olm_inbound_group_session(m); };
}
}  // namespace

// ---- outbound ----

Result<void> MegolmOutbound::load_id() {
    // Works only after the session has been initialised or unpickled, because the id comes from
    // its keys.
    std::vector<std::uint8_t> out(olm_outbound_group_session_id_length(buf_.get()));
    std::size_t n = olm_outbound_group_session_id(buf_.get(), out.data(), out.size());
    if (n == olm_error()) return fail(out_failure("session id", buf_.get()));
    id_ = detail::plain_text(out, n);
    return {};
}

// A new session starts at message index 0, with fresh random bytes for both the ratchet and the
// signing key.
Result<MegolmOutbound> MegolmOutbound::create() {
    MegolmOutbound s;
    s.buf_ = decltype(s.buf_)(olm_outbound_group_session_size(), make_out());
    auto random = random_secret(olm_init_outbound_group_session_random_length(s.buf_.get()));
    if (olm_init_outbound_group_session(s.buf_.get(), random.data(), random.size()) == olm_error())
        return fail(out_failure("create group session", s.buf_.get()));
    if (auto r = s.load_id(); !r) return std::unexpected(r.error());
    return s;
}

Result<MegolmOutbound> MegolmOutbound::unpickle(std::string_view envelope, const SecretBytes& key) {
    auto inner = unwrap_pickle("megolm_out", envelope);
    if (!inner) return std::unexpected(inner.error());
    MegolmOutbound s;
    s.buf_ = decltype(s.buf_)(olm_outbound_group_session_size(), make_out());
    // Libolm overwrites its pickle input while decoding, so it works on a scratch copy.
    auto buf = writable(inner->view());
    if (olm_unpickle_outbound_group_session(s.buf_.get(), key.data(), key.size(), buf.data(), buf.size()) ==
        olm_error())
        return fail(out_failure("load group session", s.buf_.get()));
    // The envelope does not carry the id, so it is read back from the restored session.
    if (auto r = s.load_id(); !r) return std::unexpected(r.error());
    return s;
}

// Captures the ratchet at its present index. A pickle taken before a later encrypt is out of date.
Result<SecretString> MegolmOutbound::pickle(const SecretBytes& key) const {
    SecretBytes out(olm_pickle_outbound_group_session_length(buf_.get()));
    std::size_t n = olm_pickle_outbound_group_session(buf_.get(), key.data(), key.size(), out.data(), out.size());
    if (n == olm_error()) return fail(out_failure("save group session", buf_.get()));
    return wrap_pickle("megolm_out", detail::secret_text(out, n));
}

// Recipients can decrypt from the current index onwards, never earlier. After three encrypts the
// index is 3, and a key taken then cannot open messages 0 to 2, so take the key before encrypting
// the first message it must open.
Result<SecretString> MegolmOutbound::session_key() const {
    SecretBytes out(olm_outbound_group_session_key_length(buf_.get()));
    std::size_t n = olm_outbound_group_session_key(buf_.get(), out.data(), out.size());
    if (n == olm_error()) return fail(out_failure("session key", buf_.get()));
    return detail::secret_text(out, n);
}

// The index the next encrypt will use, not that of the last message sent.
std::uint32_t MegolmOutbound::message_index() const { return olm_outbound_group_session_message_index(buf_.get()); }

// Each success advances the ratchet by one. Save the session again afterwards, because going on
// from an older pickle would use the same index and keys for a second message.
Result<std::string> MegolmOutbound::encrypt(std::string_view plaintext) {
    std::vector<std::uint8_t> out(olm_group_encrypt_message_length(buf_.get(), plaintext.size()));
    std::size_t n = olm_group_encrypt(buf_.get(), reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                      plaintext.size(), out.data(), out.size());
    if (n == olm_error()) return fail(out_failure("group encrypt", buf_.get()));
    return detail::plain_text(out, n);
}

// ---- inbound ----

MegolmInbound MegolmInbound::make_empty() {
    // The object is built but holds no key yet, so the calling factory must fill it before load_id
    // or any other use.
    MegolmInbound s;
    s.buf_ = decltype(s.buf_)(olm_inbound_group_session_size(), make_in());
    return s;
}

Result<void> MegolmInbound::load_id() {
    std::vector<std::uint8_t> out(olm_inbound_group_session_id_length(buf_.get()));
    std::size_t n = olm_inbound_group_session_id(buf_.get(), out.data(), out.size());
    if (n == olm_error()) return fail(in_failure("session id", buf_.get()));
    id_ = detail::plain_text(out, n);
    return {};
}

// Libolm checks the signature embedded in a session key, so a damaged or altered one fails here.
Result<MegolmInbound> MegolmInbound::from_session_key(std::string_view session_key) {
    auto s = make_empty();
    auto key = writable(session_key);
    if (olm_init_inbound_group_session(s.buf_.get(), key.data(), key.size()) == olm_error())
        return fail(in_failure("room key", s.buf_.get()));
    if (auto r = s.load_id(); !r) return std::unexpected(r.error());
    return s;
}

// The exported format carries no signature, so success says nothing about who created the key. The
// caller must track that origin separately.
Result<MegolmInbound> MegolmInbound::import_exported(std::string_view exported_key) {
    auto s = make_empty();
    auto key = writable(exported_key);
    if (olm_import_inbound_group_session(s.buf_.get(), key.data(), key.size()) == olm_error())
        return fail(in_failure("import room key", s.buf_.get()));
    if (auto r = s.load_id(); !r) return std::unexpected(r.error());
    return s;
}

// The object name "megolm_in" must match the one pickle() writes, or stored sessions stop loading.
Result<MegolmInbound> MegolmInbound::unpickle(std::string_view envelope, const SecretBytes& key) {
    auto inner = unwrap_pickle("megolm_in", envelope);
    if (!inner) return std::unexpected(inner.error());
    auto s = make_empty();
    auto buf = writable(inner->view());
    if (olm_unpickle_inbound_group_session(s.buf_.get(), key.data(), key.size(), buf.data(), buf.size()) == olm_error())
        return fail(in_failure("load room key", s.buf_.get()));
    if (auto r = s.load_id(); !r) return std::unexpected(r.error());
    return s;
}

Result<SecretString> MegolmInbound::pickle(const SecretBytes& key) const {
    SecretBytes out(olm_pickle_inbound_group_session_length(buf_.get()));
    std::size_t n = olm_pickle_inbound_group_session(buf_.get(), key.data(), key.size(), out.data(), out.size());
    if (n == olm_error()) return fail(in_failure("save room key", buf_.get()));
    return wrap_pickle("megolm_in", detail::secret_text(out, n));
}

// Messages below this index cannot be decrypted or exported with this session.
std::uint32_t MegolmInbound::first_known_index() const {
    return olm_inbound_group_session_first_known_index(buf_.get());
}

// The ratchet only runs forward, so an index below first_known_index() fails. With a first known
// index of 5, exporting at 5 or 8 works, and 4 gives an error. A higher index shares less of the
// history.
Result<SecretString> MegolmInbound::export_at(std::uint32_t index) const {
    SecretBytes out(olm_export_inbound_group_session_length(buf_.get()));
    std::size_t n = olm_export_inbound_group_session(buf_.get(), out.data(), out.size(), index);
    if (n == olm_error()) return fail(in_failure("export room key", buf_.get()));
    return detail::secret_text(out, n);
}

// Takes two libolm calls: one for the upper bound on the plaintext size, one to decrypt. Libolm
// accepts the same message twice, so the index is returned with the text to let a caller spot
// replays.
Result<MegolmPlaintext> MegolmInbound::decrypt(std::string_view ciphertext) const {
    // The size query decodes the base64 in place and ruins its input, so the real decryption needs
    // a second copy.
    auto probe = writable(ciphertext);
    std::size_t max = olm_group_decrypt_max_plaintext_length(buf_.get(), probe.data(), probe.size());
    if (max == olm_error()) return fail(in_failure("group decrypt", buf_.get()));
    auto input = writable(ciphertext);
    // max is only an upper bound; n below is the true length, and only that many bytes become the
    // plaintext.
    SecretBytes out(max);
    std::uint32_t index = 0;
    std::size_t n = olm_group_decrypt(buf_.get(), input.data(), input.size(), out.data(), out.size(), &index);
    if (n == olm_error()) return fail(in_failure("group decrypt", buf_.get()));
    return MegolmPlaintext{detail::secret_text(out, n), index};
}

}  // namespace mx::olm
