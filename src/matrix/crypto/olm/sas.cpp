/*
 * Runs one side of a curve25519 key agreement through libolm. create() makes the ephemeral key
 * pair and caches the public half, then set_their_key() combines the peer's key with it. That has
 * to succeed before generate_bytes() and the two MAC methods, because they derive their output
 * from the shared secret. All working state sits in the one libolm object, which also supplies the
 * text of a failure.
 */
#include "matrix/crypto/olm/sas.h"

#include "matrix/crypto/olm/olm_common.h"
#include "matrix/crypto/olm/olm_error.h"

namespace mx::olm {

Result<OlmSas> OlmSas::create() {
    OlmSas s;
    // libolm objects live in memory the caller supplies, so the size is asked for first and
    // olm_sas() then prepares that memory.
    s.buf_ = decltype(s.buf_)(olm_sas_size(), [](void* m) { return olm_sas(m); });
    auto random = detail::random_secret(olm_create_sas_random_length(s.buf_.get()));
    if (olm_create_sas(s.buf_.get(), random.data(), random.size()) == olm_error())
        return fail(olm_failure("create sas", olm_sas_last_error(s.buf_.get())));
    std::vector<std::uint8_t> pub(olm_sas_pubkey_length(s.buf_.get()));
    if (olm_sas_get_pubkey(s.buf_.get(), pub.data(), pub.size()) == olm_error())
        return fail(olm_failure("sas key", olm_sas_last_error(s.buf_.get())));
    s.public_key_ = detail::plain_text(pub, pub.size());
    return s;
}

Result<void> OlmSas::set_their_key(std::string_view their_public_key) {
    // libolm decodes the key in place and overwrites this buffer, so it gets a copy instead of the
    // caller's read-only view.
    auto key = detail::writable(their_public_key);
    if (olm_sas_set_their_key(buf_.get(), key.data(), key.size()) == olm_error())
        return fail(olm_failure("sas their key", olm_sas_last_error(buf_.get())));
    return {};
}

bool OlmSas::has_their_key() const { return olm_sas_is_their_key_set(buf_.get()) != 0; }

Result<std::vector<std::uint8_t>> OlmSas::generate_bytes(std::string_view info, std::size_t n) const {
    std::vector<std::uint8_t> out(n);
    if (olm_sas_generate_bytes(buf_.get(), info.data(), info.size(), out.data(), out.size()) == olm_error())
        return fail(olm_failure("sas bytes", olm_sas_last_error(buf_.get())));
    return out;
}

Result<std::string> OlmSas::calculate_mac(std::string_view input, std::string_view info) const {
    std::vector<std::uint8_t> out(olm_sas_mac_length(buf_.get()));
    if (olm_sas_calculate_mac_fixed_base64(buf_.get(), input.data(), input.size(), info.data(), info.size(), out.data(),
                                           out.size()) == olm_error())
        return fail(olm_failure("sas mac", olm_sas_last_error(buf_.get())));
    return detail::plain_text(out, out.size());
}

// Takes the same steps as calculate_mac and differs only in how the MAC is encoded, so both sides
// have to use the same variant for the texts to compare equal.
Result<std::string> OlmSas::calculate_mac_legacy(std::string_view input, std::string_view info) const {
    std::vector<std::uint8_t> out(olm_sas_mac_length(buf_.get()));
    if (olm_sas_calculate_mac(buf_.get(), input.data(), input.size(), info.data(), info.size(), out.data(),
                              out.size()) == olm_error())
        return fail(olm_failure("sas mac", olm_sas_last_error(buf_.get())));
    return detail::plain_text(out, out.size());
}

}  // namespace mx::olm
