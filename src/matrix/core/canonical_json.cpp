/*
 * Writes JSON in one fixed canonical form and makes and checks Ed25519 signatures over that text
 * with OpenSSL. Signing and verifying both leave out the top-level "signatures" and "unsigned"
 * members before they serialize, so both sides must arrive at the same bytes for a signature to
 * match. Signing goes through a JsonSigner callback, so sign_json never handles the private key
 * itself. Failures come back as Result errors, except in the raw verify function, which answers
 * only true or false.
 */
#include "matrix/core/canonical_json.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "matrix/core/base64.h"

namespace mx {

namespace {

// The outermost value has depth 0, so values up to 64 levels below it pass. The limit keeps the
// recursion in write from growing with the input.
constexpr int kMaxCanonicalDepth = 64;

void append_string(std::string& out, const std::string& s) {
    // nlohmann writes exactly the minimal escapes (\" \\ \b \f \n \r \t, \u00xx lower-case for the
    // other controls) and leaves UTF-8 as is; it throws on invalid UTF-8.
    out += json(s).dump(-1, ' ', false, json::error_handler_t::strict);
}

// Appends to out as it walks the value, so after an error out holds a partial text that must be
// dropped, as canonical_json does.
Result<void> write(std::string& out, const json& v, int depth) {
    if (depth > kMaxCanonicalDepth) return fail(ErrorKind::Json, "JSON too deep for canonical form");
    switch (v.type()) {
        case json::value_t::null: out += "null"; return {};
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return {};
        case json::value_t::number_integer: {
            const auto n = v.get<std::int64_t>();
            if (n > kMaxSafeInteger || n < -kMaxSafeInteger)
                return fail(ErrorKind::Json, "integer out of canonical range");
            out += std::to_string(n);
            return {};
        }
        // Integers can be stored signed or unsigned, so both cases need the range check. Comparing
        // as unsigned here keeps a value above the int64 range from turning negative and slipping
        // past the limit.
        case json::value_t::number_unsigned: {
            const auto n = v.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(kMaxSafeInteger))
                return fail(ErrorKind::Json, "integer out of canonical range");
            out += std::to_string(n);
            return {};
        }
        // The stored type decides, not the value: 1.0 is refused even though it is whole.
        case json::value_t::number_float: return fail(ErrorKind::Json, "floats have no canonical form");
        case json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return {};
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                if (auto r = write(out, item, depth + 1); !r) return r;
            }
            out += ']';
            return {};
        }
        case json::value_t::object: {
            // Sorting pointers avoids copying the members, and makes the output independent of the
            // order in which the object stores them. "B" (0x42) comes before "a" (0x61).
            std::vector<const std::pair<const std::string, json>*> members;
            members.reserve(v.size());
            for (const auto& m : v.get_ref<const json::object_t&>()) members.push_back(&m);
            // std::string compares bytes as unsigned char, which is code point order for UTF-8.
            std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
            out += '{';
            bool first = true;
            for (const auto* m : members) {
                if (!first) out += ',';
                first = false;
                append_string(out, m->first);
                out += ':';
                if (auto r = write(out, m->second, depth + 1); !r) return r;
            }
            out += '}';
            return {};
        }
        case json::value_t::binary:
        case json::value_t::discarded: break;
    }
    return fail(ErrorKind::Json, "value has no canonical form");
}

// These deleters let the functions below return early at any point without leaking OpenSSL
// objects.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Error bad_signature(std::string text) { return crypto_error(CryptoError::InvalidSignature, std::move(text)); }

// Works on a copy and only at the top level: members with these names deeper inside stay and are
// covered by the signature. Erasing an absent member does nothing.
json without_signatures(const json& object) {
    json copy = object;
    copy.erase("signatures");
    copy.erase("unsigned");
    return copy;
}

}  // namespace

// Joins two ways of failing: write returns errors for depth, range and type, while invalid UTF-8
// throws from append_string and is turned into an error here.
Result<std::string> canonical_json(const json& value) {
    std::string out;
    try {
        if (auto r = write(out, value, 0); !r) return fail(std::move(r.error()));
    } catch (const json::exception&) {
        return fail(ErrorKind::Json, "invalid UTF-8 in JSON string");
    }
    return out;
}

Result<std::array<std::uint8_t, 32>> ed25519_public_key(const SecretBytes& seed) {
    if (seed.size() != 32) return fail(crypto_error(CryptoError::Other, "Ed25519 seed must be 32 bytes"));
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return fail(crypto_error(CryptoError::Other, "Ed25519 key setup failed"));
    std::array<std::uint8_t, 32> pub{};
    // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
    // check against 32.
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32)
        return fail(crypto_error(CryptoError::Other, "Ed25519 public key failed"));
    return pub;
}

Result<std::array<std::uint8_t, 64>> ed25519_sign(const SecretBytes& seed, std::span<const std::uint8_t> message) {
    if (seed.size() != 32) return fail(crypto_error(CryptoError::Other, "Ed25519 seed must be 32 bytes"));
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest may be named here. The null checks come first, so
    // a failed allocation never reaches the init call.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return fail(crypto_error(CryptoError::Other, "Ed25519 signing setup failed"));
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    // OpenSSL offers Ed25519 only as a one-shot operation, so the whole message is passed at once
    // instead of in update calls.
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != 64)
        return fail(crypto_error(CryptoError::Other, "Ed25519 signing failed"));
    return sig;
}

// A wrong length, a failed setup and a signature that does not match all give false, so callers
// that need the reason must check the sizes themselves first.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Compared with 1 because OpenSSL can report errors as negative values, which would count as
    // true in a plain test.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

JsonSigner ed25519_signer(const SecretBytes& seed) {
    // The lambda keeps its own seed, so the signer can outlive the caller's object. Copies of the
    // lambda share that one seed, which is released with the last of them.
    auto held = std::make_shared<const SecretBytes>(seed);
    return [held](std::string_view canonical) -> Result<std::string> {
        auto sig = ed25519_sign(*held, as_bytes(canonical));
        if (!sig) return fail(std::move(sig.error()));
        return base64_encode_unpadded(*sig);
    };
}

// Adds one signature and keeps those already there, so an object can be signed by several entities
// or keys in turn. On failure no object is returned.
Result<json> sign_json(json object, std::string_view entity, const KeyId& key_id, const JsonSigner& signer) {
    if (!object.is_object()) return fail(ErrorKind::Json, "only objects can be signed");
    json signatures = json::object();
    if (auto it = object.find("signatures"); it != object.end()) {
        if (!it->is_object()) return fail(ErrorKind::Json, "\"signatures\" is not an object");
        signatures = std::move(*it);
        object.erase("signatures");
    }
    // An optional tells an absent "unsigned" from one that is null, so the member is put back only
    // if it was there.
    std::optional<json> unsigned_part;
    if (auto it = object.find("unsigned"); it != object.end()) {
        unsigned_part = std::move(*it);
        object.erase("unsigned");
    }
    auto canonical = canonical_json(object);
    if (!canonical) return fail(std::move(canonical.error()));
    auto sig = signer(*canonical);
    if (!sig) return fail(std::move(sig.error()));
    const std::string entity_key(entity);
    // An entry for this entity that is not an object is replaced by an empty one. Signing again
    // with the same key id overwrites the earlier signature.
    if (!signatures.contains(entity_key) || !signatures[entity_key].is_object())
        signatures[entity_key] = json::object();
    signatures[entity_key][key_id.str()] = std::move(*sig);
    object["signatures"] = std::move(signatures);
    if (unsigned_part) object["unsigned"] = std::move(*unsigned_part);
    return object;
}

// Checks just the one signature named by entity and key id; any others in the object are ignored.
Result<void> verify_json_signature(const json& object, std::string_view entity, const KeyId& key_id,
                                   std::span<const std::uint8_t> ed25519_public) {
    if (!object.is_object()) return fail(bad_signature("signed value is not an object"));
    if (key_id.algorithm() != "ed25519") return fail(bad_signature("unsupported signing algorithm"));
    const json* sigs = get_object(object, "signatures");
    const json* by_entity = sigs ? get_object(*sigs, entity) : nullptr;
    const auto sig_text = by_entity ? get_string(*by_entity, key_id.str()) : std::nullopt;
    if (!sig_text) return fail(bad_signature("signature missing"));
    auto sig = base64_decode(*sig_text);
    if (!sig || sig->size() != 64) return fail(bad_signature("signature malformed"));
    auto canonical = canonical_json(without_signatures(object));
    // Content that has no canonical form, such as a float, returns that Json error and not a
    // signature error.
    if (!canonical) return fail(std::move(canonical.error()));
    if (!ed25519_verify(ed25519_public, as_bytes(*canonical), *sig)) return fail(bad_signature("signature invalid"));
    return {};
}

Result<void> verify_json_signature(const json& object, std::string_view entity, const KeyId& key_id,
                                   std::string_view ed25519_public_base64) {
    auto key = base64_decode(ed25519_public_base64);
    // Checking the length here gives a malformed key its own message; otherwise it would show up
    // as an invalid signature.
    if (!key || key->size() != 32) return fail(bad_signature("public key malformed"));
    return verify_json_signature(object, entity, key_id, *key);
}

}  // namespace mx
