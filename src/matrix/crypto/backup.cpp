/*
 * Turns Megolm room keys into encrypted backup entries and back, and decides whether a server's
 * backup version can be used. Uploads need just the public key in the version's auth_data: a
 * session is dumped to JSON, encrypted to that key and wrapped with a little plain metadata.
 * Downloads need the private key: decrypt_backup walks rooms and sessions and hands each entry to
 * decrypt_backup_data, which undoes that wrapping. No state is kept between calls. A client
 * without the private key can still accept a backup through a signature on auth_data, which
 * backup_auth_data makes and backup_signed_by_trusted checks.
 */
#include "matrix/crypto/backup.h"

#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/ids.h"
#include "matrix/crypto/olm/pk.h"

namespace mx::crypto {

namespace {

Error malformed(std::string why) { return crypto_error(CryptoError::Malformed, "key backup: " + why); }

}  // namespace

// The envelope is strict and the contents lenient: a missing version, algorithm or auth_data
// fails, while count and etag stay unset when absent.
Result<BackupVersion> parse_backup_version(const json& body) {
    if (!body.is_object()) return fail(malformed("version is not an object"));
    BackupVersion v;
    auto version = get_string(body, "version");
    auto algorithm = get_string(body, "algorithm");
    const json* auth = get_object(body, "auth_data");
    if (!version || !algorithm || !auth) return fail(malformed("version without version, algorithm or auth_data"));
    v.version = *version;
    v.algorithm = *algorithm;
    v.auth_data = *auth;
    // A missing public_key becomes an empty string instead of an error, and supported() then
    // returns false, so such a version parses but is refused later.
    v.public_key = get_string(*auth, "public_key").value_or("");
    v.count = get_int(body, "count");
    v.etag = get_string(body, "etag");
    return v;
}

Result<SecretBytes> decode_backup_key(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes || bytes->size() != 32) {
        // Text that decodes to the wrong length may still be key material, so the decoded bytes
        // are wiped before the error returns.
        if (bytes) detail::cleanse(bytes->data(), bytes->size());
        return fail(malformed("backup key is not 32 bytes of base64"));
    }
    return SecretBytes::take(*bytes);
}

// Derives the public half from the private key and compares its text form. An empty public_key, as
// parse_backup_version leaves for a missing one, does not match.
bool backup_key_matches(const SecretBytes& private_key, std::string_view public_key) {
    auto pk = olm::PkDecryption::from_private_key(private_key);
    return pk && !public_key.empty() && pk->public_key() == public_key;
}

// The session key passes through two ordinary strings on its way to the cipher, the JSON value and
// its dump, and both have to be wiped on each path out.
Result<json> encrypt_for_backup(std::string_view public_key, const BackedUpRoomKey& key, const BackupUploadInfo& info) {
    json chain = json::array();
    for (const auto& c : key.forwarding_chain) chain.push_back(c);
    json session = {{"algorithm", key.algorithm},
                    {"sender_key", key.sender_key},
                    {"sender_claimed_keys", {{"ed25519", key.sender_claimed_ed25519}}},
                    {"forwarding_curve25519_key_chain", chain},
                    {"session_key", std::string(key.session_key.view())}};
    std::string plain = session.dump();
    // Done as soon as the dump exists, since the JSON object would otherwise keep the session key
    // until the function returns.
    SecretString::take(session["session_key"].get_ref<std::string&>());
    auto enc = olm::PkEncryption::create(public_key);
    if (!enc) {
        // The early return needs its own wipe, because the one after encrypt() is not reached.
        SecretString::take(plain);
        return std::unexpected(enc.error());
    }
    auto msg = enc->encrypt(plain);
    SecretString::take(plain);  // wipes the copy holding the session key
    if (!msg) return std::unexpected(msg.error());
    // These counters and the verified flag stay readable to the server; just session_data is
    // encrypted.
    return json{{"first_message_index", info.first_message_index},
                {"forwarded_count", info.forwarded_count},
                {"is_verified", info.is_verified},
                {"session_data", {{"ephemeral", msg->ephemeral}, {"ciphertext", msg->ciphertext}, {"mac", msg->mac}}}};
}

// Room and session ids come from the arguments, because the encrypted payload made by
// encrypt_for_backup does not contain them. import_backed_up_keys later compares the session id
// with the one the key itself yields.
Result<BackedUpRoomKey> decrypt_backup_data(const SecretBytes& private_key, std::string_view room_id,
                                            std::string_view session_id, const json& key_backup_data) {
    const json* data = get_object(key_backup_data, "session_data");
    if (!data) return fail(malformed("no session_data"));
    auto ephemeral = get_string(*data, "ephemeral");
    auto ciphertext = get_string(*data, "ciphertext");
    auto mac = get_string(*data, "mac");
    if (!ephemeral || !ciphertext || !mac) return fail(malformed("session_data without ephemeral, ciphertext or mac"));
    auto pk = olm::PkDecryption::from_private_key(private_key);
    if (!pk) return std::unexpected(pk.error());
    auto plain = pk->decrypt(*ephemeral, *mac, *ciphertext);
    // Any decryption failure is reported as MacMismatch, whatever the underlying error was, so
    // callers see one code for a wrong key and for damaged data.
    if (!plain) return fail(crypto_error(CryptoError::MacMismatch, "key backup: session does not decrypt"));
    auto parsed = parse_json(plain->view());
    if (!parsed || !parsed->is_object()) return fail(malformed("session is not JSON"));
    json& s = *parsed;
    BackedUpRoomKey key;
    key.room_id = std::string(room_id);
    key.session_id = std::string(session_id);
    auto algorithm = get_string(s, "algorithm");
    auto sender_key = get_string(s, "sender_key");
    // Taken out of the parsed JSON before the required fields are checked, so it already sits in a
    // SecretString if the function fails below.
    SecretString session_key;
    if (auto it = s.find("session_key"); it != s.end() && it->is_string())
        session_key = SecretString::take(it->get_ref<std::string&>());
    const json* claimed = get_object(s, "sender_claimed_keys");
    auto ed = claimed ? get_string(*claimed, "ed25519") : std::nullopt;
    if (!algorithm || !sender_key || session_key.empty())
        return fail(malformed("session without algorithm, sender_key or session_key"));
    key.algorithm = *algorithm;
    key.sender_key = *sender_key;
    key.sender_claimed_ed25519 = ed.value_or("");
    key.session_key = std::move(session_key);
    // The chain is optional, and entries that are not strings are dropped without failing the key.
    if (const json* chain = get_array(s, "forwarding_curve25519_key_chain"))
        for (const auto& c : *chain)
            if (c.is_string()) key.forwarding_chain.push_back(c.get<std::string>());
    return key;
}

// One bad entry does not stop the rest. For example, a room with two good sessions and one damaged
// one, plus a second room without a sessions object, gives two keys and failed = 2: the second
// room counts once. A body without rooms gives no keys and failed = 0, the same as an empty
// backup.
BackupDecryption decrypt_backup(const SecretBytes& private_key, const json& body) {
    BackupDecryption out;
    const json* rooms = get_object(body, "rooms");
    if (!rooms) return out;
    for (const auto& [room_id, room] : rooms->items()) {
        const json* sessions = room.is_object() ? get_object(room, "sessions") : nullptr;
        if (!sessions) {
            ++out.failed;
            continue;
        }
        for (const auto& [session_id, data] : sessions->items()) {
            auto key = decrypt_backup_data(private_key, room_id, session_id, data);
            // A payload that decrypts but names another algorithm counts as failed too.
            if (key && key->algorithm == "m.megolm.v1.aes-sha2") out.keys.push_back(std::move(*key));
            else ++out.failed;
        }
    }
    return out;
}

// One valid signature is enough. The master key is tried first and its key id is the public key
// itself, while a device's key id is its device id.
bool backup_signed_by_trusted(const BackupVersion& backup, const BackupSigners& signers) {
    if (!backup.supported()) return false;
    if (signers.trusted_master_key) {
        auto id = KeyId::make("ed25519", *signers.trusted_master_key);
        if (id && verify_json_signature(backup.auth_data, signers.user_id, *id, *signers.trusted_master_key))
            return true;
    }
    for (const auto& [device_id, ed25519] : signers.verified_devices) {
        auto id = KeyId::make("ed25519", device_id);
        if (id && verify_json_signature(backup.auth_data, signers.user_id, *id, ed25519)) return true;
    }
    return false;
}

// key_id has to be the name backup_signed_by_trusted will look for: the master public key or the
// signing device's id.
Result<json> backup_auth_data(std::string_view public_key, std::string_view user_id, std::string_view key_id,
                              const std::function<Result<std::string>(std::string_view)>& signer) {
    auto id = KeyId::make("ed25519", key_id);
    if (!id) return std::unexpected(id.error());
    return sign_json(json{{"public_key", public_key}}, user_id, *id, signer);
}

}  // namespace mx::crypto
