#pragma once
// Server-side key backup with m.megolm_backup.v1.curve25519-aes-sha2: each session is encrypted
// to the backup's curve25519 public key; only the holder of the private key can read it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/core/secret.h"

namespace mx::crypto {

inline constexpr const char* kBackupAlgorithm = "m.megolm_backup.v1.curve25519-aes-sha2";

// GET /room_keys/version. Wrong types -> CryptoError::Malformed; another algorithm parses (the
// caller refuses it through `supported`).
struct BackupVersion {
    std::string version;
    std::string algorithm;
    std::string public_key;  // auth_data.public_key
    json auth_data;
    std::optional<std::int64_t> count;
    std::optional<std::string> etag;
    bool supported() const { return algorithm == kBackupAlgorithm && !public_key.empty(); }
};
Result<BackupVersion> parse_backup_version(const json& body);

// The backup key as secret storage and gossip carry it: unpadded base64 of 32 bytes.
Result<SecretBytes> decode_backup_key(std::string_view text);
// Whether the private key belongs to the public key (constant-time compare not needed: both public).
bool backup_key_matches(const SecretBytes& private_key, std::string_view public_key);

// One room key as backups and key exports carry it (the decrypted session_data).
struct BackedUpRoomKey {
    std::string room_id;
    std::string session_id;
    std::string algorithm;   // m.megolm.v1.aes-sha2
    std::string sender_key;  // curve25519 of the sending device
    std::string sender_claimed_ed25519;
    std::vector<std::string> forwarding_chain;
    SecretString session_key;  // exported at its first known index
};

// The KeyBackupData object for PUT /room_keys/keys: session_data encrypted to `public_key`.
struct BackupUploadInfo {
    std::uint32_t first_message_index = 0;
    int forwarded_count = 0;
    bool is_verified = false;
};
Result<json> encrypt_for_backup(std::string_view public_key, const BackedUpRoomKey& key, const BackupUploadInfo& info);

// Decrypts one KeyBackupData (its session_data) with the private key. A wrong key or a tampered
// ciphertext -> CryptoError::MacMismatch (libolm's MAC), wrong shapes -> CryptoError::Malformed.
Result<BackedUpRoomKey> decrypt_backup_data(const SecretBytes& private_key, std::string_view room_id,
                                            std::string_view session_id, const json& key_backup_data);
// All sessions of GET /room_keys/keys ({"rooms": {room: {"sessions": {id: data}}}}). Undecryptable
// or malformed entries are counted, never fatal.
struct BackupDecryption {
    std::vector<BackedUpRoomKey> keys;
    std::size_t failed = 0;
};
BackupDecryption decrypt_backup(const SecretBytes& private_key, const json& body);

// Whether we may upload to / trust this backup without holding its key: auth_data signed by our
// trusted master key or by one of our own verified devices (ed25519 keys by device id).
struct BackupSigners {
    std::string user_id;
    std::optional<std::string> trusted_master_key;
    std::vector<std::pair<std::string, std::string>> verified_devices;  // device id, ed25519
};
bool backup_signed_by_trusted(const BackupVersion& backup, const BackupSigners& signers);
// The auth_data for a new backup, signed by the given signer (our master key or device).
Result<json> backup_auth_data(std::string_view public_key, std::string_view user_id, std::string_view key_id,
                              const std::function<Result<std::string>(std::string_view)>& signer);

}  // namespace mx::crypto
