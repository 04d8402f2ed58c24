#pragma once
// The I/O-free end-to-end encryption state machine of one device. It holds the Olm account, Olm and
// Megolm sessions, tracked users and their devices; it never touches the network or a database.
// Every change is queued as sealed-store records (take_changes) and every network need as an
// OutgoingRequest. The driver persists the changes before it sends anything, so a crash can at
// worst repeat a request, never fork a session or upload a one-time key under two values.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "matrix/core/clock.h"
#include "matrix/core/error.h"
#include "matrix/core/secret.h"
#include "matrix/crypto/backup.h"
#include "matrix/crypto/machine/requests.h"
#include "matrix/crypto/olm/account.h"
#include "matrix/crypto/olm/megolm.h"
#include "matrix/crypto/olm/session.h"

namespace mx::crypto {

inline constexpr const char* kOlmAlgorithm = "m.olm.v1.curve25519-aes-sha2";
inline constexpr const char* kMegolmAlgorithm = "m.megolm.v1.aes-sha2";

// One stored record, as the crypto store keeps it.
struct CryptoRecord {
    std::string kind;
    std::string id;
    std::optional<SecretString> value;  // nullopt deletes
};

struct Device {
    std::string user_id;
    std::string device_id;
    std::string curve25519;
    std::string ed25519;
    std::vector<std::string> algorithms;
    std::optional<std::string> display_name;
    bool cross_signed = false;  // signed by its owner's self-signing key
    json keys;                  // as published
};

struct EncryptionInfo {
    std::string sender;
    std::string sender_device;
    std::string sender_curve25519;
    std::string session_id;
    std::uint32_t message_index = 0;
    bool from_cross_signed_device = false;  // false for legacy (no cross-signing) owners
    bool authenticated = true;              // false for sessions that came from the key backup
};

struct DecryptedRoomEvent {
    json event;  // the original event with the decrypted "type" and "content"
    EncryptionInfo info;
};

class CryptoMachine {
public:
    // A new device: a fresh account, persisted by the first take_changes().
    static Result<std::unique_ptr<CryptoMachine>> create(std::string user_id, std::string device_id,
                                                         const Clock& clock);
    // From the crypto store's records; fails when they belong to another user or device.
    static Result<std::unique_ptr<CryptoMachine>> load(std::string user_id, std::string device_id,
                                                       std::span<const CryptoRecord> records, const Clock& clock);
    ~CryptoMachine();

    const std::string& user_id() const;
    const std::string& device_id() const;
    olm::IdentityKeys identity_keys() const;

    Result<SyncResult> receive_sync_changes(const SyncInput& input);
    // Key upload, device queries and stored to-device messages not yet in flight.
    std::vector<OutgoingRequest> outgoing_requests();
    Result<void> mark_request_as_sent(const std::string& request_id, const json& response);
    // The request failed: it may be asked for again.
    void mark_request_as_failed(const std::string& request_id);

    void update_tracked_users(std::span<const std::string> users);
    bool has_outdated_users(std::span<const std::string> users) const;
    std::optional<OutgoingRequest> get_missing_sessions(std::span<const std::string> users);
    // Room-key messages for every eligible device of `users` lacking the current session.
    Result<std::vector<OutgoingRequest>> share_room_key(const std::string& room_id, std::span<const std::string> users,
                                                        const EncryptionSettings& settings);
    // m.room.encrypted content; share_room_key must have run for the room.
    Result<json> encrypt_room_event(const std::string& room_id, std::string_view type, const json& content);
    Result<DecryptedRoomEvent> decrypt_room_event(const std::string& room_id, const json& event);
    // Many events of one room (an initial sync, a page of history): the same checks and results
    // as one by one, with libolm's part spread over `workers` threads.
    std::vector<Result<DecryptedRoomEvent>> decrypt_room_events(const std::string& room_id,
                                                                std::span<const json> events, unsigned workers);
    // The code the sender gave when it withheld this session from us.
    std::optional<std::string> withheld_code(const std::string& session_id) const;
    // Forgets the room's outbound session, so the next share starts a new one.
    void discard_room_key(const std::string& room_id);

    std::vector<Device> user_devices(const std::string& user_id) const;
    std::optional<std::uint32_t> outbound_message_index(const std::string& room_id) const;
    std::optional<std::string> outbound_session_id(const std::string& room_id) const;
    std::size_t olm_session_count(const std::string& curve25519) const;

    // Whether the server published a master key for us (known after our own keys were queried).
    bool own_cross_signing_published() const;
    // New master, self-signing and user-signing keys (private parts kept sealed with the other
    // records): the body of keys/device_signing/upload and, to sign our device with the new
    // self-signing key, the body of keys/signatures/upload.
    struct CrossSigningUpload {
        json device_signing;
        json signatures;
    };
    Result<CrossSigningUpload> bootstrap_cross_signing();

    // Room keys from a backup: marked as such, never replacing a session that knows an earlier
    // index. Returns the sessions added, for retrying decryption.
    std::vector<RoomKeyInfo> import_backed_up_keys(std::span<const BackedUpRoomKey> keys);
    // Every inbound session at its first known index (for the key backup).
    std::vector<BackedUpRoomKey> export_room_keys() const;
    // Only these sessions (unknown ids are skipped).
    std::vector<BackedUpRoomKey> export_room_keys(std::span<const std::string> session_ids) const;
    // Every inbound session we hold, without exporting it.
    std::vector<RoomKeyInfo> room_key_ids() const;

    // An Olm-encrypted to-device message to one device we hold a session with, queued with the
    // other outgoing requests (secrets go only this way).
    Result<void> queue_encrypted_to_device(const std::string& user_id, const std::string& device_id,
                                           std::string_view type, const json& content);

    // Records to persist; the driver stores them before sending any request.
    std::vector<CryptoRecord> take_changes();

private:
    struct Impl;
    explicit CryptoMachine(std::unique_ptr<Impl> impl);
    Result<DecryptedRoomEvent> decrypt_room_event_impl(const std::string& room_id, const json& event,
                                                       const Result<olm::MegolmPlaintext>* done);
    Result<void> mark_request_as_sent_impl(const std::string& request_id, const json& response);
    std::unique_ptr<Impl> d_;
};

}  // namespace mx::crypto
