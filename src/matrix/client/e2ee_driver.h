#pragma once
// Runs the CryptoMachine of a client: feeds it the encryption part of every sync response,
// persists its changes in the sealed store before anything leaves, and sends its requests
// (keys upload/query/claim, to-device) through the client's HTTP client. Client thread only.
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/timeline_item.h"
#include "matrix/crypto/machine/crypto_machine.h"
#include "matrix/store/crypto_store.h"

namespace mx {

class E2eeDriver : public std::enable_shared_from_this<E2eeDriver> {
public:
    // Await: the start ends after the first upload. Beside: the upload runs on its own and the
    // start needs no network (a restart with the server away).
    enum class FirstUpload { Await, Beside };
    // Loads the device's crypto state from the store (or creates and stores the account on first
    // use), hooks into the client's sync processing and uploads the device keys (a failed upload
    // is repeated after the next sync response).
    static QCoro::Task<Result<std::shared_ptr<E2eeDriver>>> start(std::shared_ptr<Client> client,
                                                                  FirstUpload upload = FirstUpload::Await);
    // The device's crypto records as stored, read once for every part that starts from them
    // (this driver and the recovery); fails with "load encryption state".
    static QCoro::Task<Result<std::vector<store::CryptoRecord>>> load_records(std::shared_ptr<Client> client);
    // The start from records already read; those of kinds the machine does not keep are ignored.
    static QCoro::Task<Result<std::shared_ptr<E2eeDriver>>> start(std::shared_ptr<Client> client, FirstUpload upload,
                                                                  std::vector<store::CryptoRecord> records);
    ~E2eeDriver();

    crypto::CryptoMachine& machine() { return *machine_; }

    // Persists the changes, then sends every request the machine has, until none are left.
    QCoro::Task<Result<void>> process_outgoing();
    // Makes sure every eligible device of `members` has the room key, then encrypts. The caller
    // sends the returned m.room.encrypted content; the session state is already on disk.
    QCoro::Task<Result<json>> encrypt_room_event(std::string room_id, std::vector<std::string> members,
                                                 crypto::EncryptionSettings settings, std::string type, json content);
    // Decrypts and stores the seen message index.
    QCoro::Task<Result<crypto::DecryptedRoomEvent>> decrypt_room_event(std::string room_id, json event);

    // Decrypts events of one room at once (timelines, the room list). Seen indexes are stored right
    // after; senders whose devices we did not know are queried, and their sessions then announced
    // to the room-key listeners as if the keys had just come.
    std::vector<Result<crypto::DecryptedRoomEvent>> decrypt_room_events_now(const std::string& room_id,
                                                                            std::span<const json> events);
    // What a failed decryption shows.
    UnableToDecrypt unable_to_decrypt(const json& event, const Error& error) const;

    using RoomKeysListener = std::function<void(const std::vector<crypto::RoomKeyInfo>&)>;
    // Every listener held is called with the sessions that arrived (or became usable).
    std::shared_ptr<RoomKeysListener> listen_room_keys(RoomKeysListener fn);

    // When the server has no master key for us: new cross-signing keys, uploaded and our device
    // signed with them, so peers that share only with cross-signed devices share with us. Servers
    // ask for user-interactive auth: an `auth::Password` without a session completes the password
    // stage with the session of the server's first answer; other `auth` is sent as given. Without
    // auth (or with a stage the server does not offer) a UiaRequired error carries what they want.
    QCoro::Task<Result<void>> bootstrap_cross_signing_if_needed(std::optional<AuthData> auth);

    // Imports room keys from the key backup, stores them, and reports them like keys from a sync.
    QCoro::Task<Result<std::size_t>> import_backed_up_keys(std::vector<crypto::BackedUpRoomKey> keys);

    // Olm-encrypts one to-device message for a device (claiming a session when needed) and sends it.
    QCoro::Task<Result<void>> send_encrypted_to_device(std::string user_id, std::string device_id, std::string type,
                                                       json content);

    // Who gets the room key of an encrypted room we joined: joined members, plus invited ones unless
    // the history is visible to joined members only. Empty for other rooms.
    std::vector<std::string> room_key_recipients(const std::string& room_id) const;

    // Rotation and visibility from the room's m.room.encryption and m.room.history_visibility.
    crypto::EncryptionSettings room_settings(const std::string& room_id) const;

    // Called with the sessions that arrived in a sync (for retrying decryption).
    void on_room_keys(std::function<void(const std::vector<crypto::RoomKeyInfo>&)> fn) {
        on_room_keys_ = std::move(fn);
    }
    // Called with the to-device events of a sync other than keys (verification, secrets); events
    // that came through Olm carry "olm": {"sender_key", "sender_ed25519"}.
    void on_to_device(std::function<void(const std::vector<json>&)> fn) { on_to_device_ = std::move(fn); }
    // Called with the sessions that events needed and we do not hold (for room key requests).
    struct MissingRoomKey {
        std::string room_id;
        std::string session_id;
        std::string sender_key;
    };
    void on_missing_room_keys(std::function<void(const std::vector<MissingRoomKey>&)> fn) {
        on_missing_keys_ = std::move(fn);
    }

private:
    E2eeDriver(std::shared_ptr<Client> client, std::unique_ptr<crypto::CryptoMachine> machine);
    QCoro::Task<Result<void>> handle_sync(SyncCryptoInput input);
    QCoro::Task<Result<void>> persist();
    QCoro::Task<Result<void>> send(crypto::OutgoingRequest request);
    // Queries outdated users among `users`, waiting up to 10 s for queries already running.
    QCoro::Task<Result<void>> update_devices(std::vector<std::string> users);
    // Members of encrypted rooms are tracked: their device lists are kept up to date.
    void track_room_members(const std::vector<std::string>& room_ids);
    void announce_room_keys(const std::vector<crypto::RoomKeyInfo>& keys);
    void report_missing(const std::string& room_id, std::span<const json> events,
                        std::span<const Result<crypto::DecryptedRoomEvent>> results);
    QCoro::Task<void> retry_unknown_senders(std::vector<std::string> users, std::vector<crypto::RoomKeyInfo> keys);

    std::weak_ptr<Client> client_;
    std::unique_ptr<crypto::CryptoMachine> machine_;
    std::function<void(const std::vector<crypto::RoomKeyInfo>&)> on_room_keys_;
    std::function<void(const std::vector<json>&)> on_to_device_;
    std::function<void(const std::vector<MissingRoomKey>&)> on_missing_keys_;
    std::shared_ptr<std::function<void(const std::vector<std::string>&)>> rooms_observer_;
    std::vector<std::weak_ptr<RoomKeysListener>> room_key_listeners_;
    std::set<std::string> querying_senders_;
};

}  // namespace mx
