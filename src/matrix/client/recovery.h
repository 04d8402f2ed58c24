#pragma once
// Secret storage, recovery and the key backup of one client: recover() with a recovery key or
// passphrase, enable_recovery() for a new secret storage key and backup, the room keys up to and
// down from the backup, and our cross-signing private keys and trust kept in the sealed store.
// Client thread only.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "core/watch.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/crypto/backup.h"
#include "matrix/crypto/identity.h"
#include "matrix/store/crypto_store.h"

namespace mx {

enum class RecoveryState { Unknown, Disabled, Enabled, Incomplete };

class Recovery : public std::enable_shared_from_this<Recovery> {
public:
    // Loads the private keys this device already holds.
    static QCoro::Task<Result<std::shared_ptr<Recovery>>> start(std::shared_ptr<Client> client,
                                                                std::shared_ptr<E2eeDriver> e2ee);
    // The start from records already read for the whole start of encryption
    // (E2eeDriver::load_records); records of other kinds are ignored.
    static QCoro::Task<Result<std::shared_ptr<Recovery>>> start(std::shared_ptr<Client> client,
                                                                std::shared_ptr<E2eeDriver> e2ee,
                                                                std::vector<store::CryptoRecord> records);
    // Moves the records a start reads (its private keys and backup marks) out of `records`.
    static std::vector<store::CryptoRecord> take_own_records(std::vector<store::CryptoRecord>& records);

    // From the server's account data: no default key, or some secrets not stored under it.
    QCoro::Task<Result<RecoveryState>> state();

    // Unlocks secret storage with a recovery key (or its passphrase), checks every secret against
    // its published public key, then stores them, trusts our master key and signs this device.
    // A wrong or mismatching key changes nothing. Errors: Crypto(NoDefaultKey, InvalidRecoveryKey,
    // WrongRecoveryKey, KeyMismatch), or the server's.
    QCoro::Task<Result<void>> recover(SecretString key_or_passphrase);

    // A new secret storage key holding our cross-signing keys and a new backup's key; returns the
    // recovery key for the user to keep. Until forget_new_recovery_key() it is also kept, sealed,
    // in the store (before the server makes the storage the account's), so a quit before the person
    // kept it does not lose it.
    QCoro::Task<Result<SecretString>> enable_recovery();
    // The key of enable_recovery() that the person has not yet said they kept, also after a restart.
    const std::optional<SecretString>& new_recovery_key() const { return new_recovery_key_; }
    // The person kept it: it goes from the store and from memory.
    QCoro::Task<Result<void>> forget_new_recovery_key();

    // The current backup, when its key is ours (or its signature is by a trusted key of ours).
    QCoro::Task<Result<std::optional<crypto::BackupVersion>>> current_backup();
    // Our room keys into the current backup; returns how many were sent.
    QCoro::Task<Result<std::size_t>> upload_room_keys();
    // Room keys we create or receive go up to the current backup on their own, in batches, only
    // when the backup is trusted (its key is ours or our trusted master key signed it); a failed
    // batch is tried again after a growing wait. Called on new keys and when the backup changes.
    void schedule_backup_upload();
    bool backup_upload_idle() const { return !uploading_; }
    // Sessions we hold that the trusted backup does not have yet (all of them before the first check).
    std::size_t keys_not_backed_up() const;
    // Every room key of the current backup into this device; returns how many sessions were new.
    QCoro::Task<Result<std::size_t>> download_room_keys();

    // Our device against our published identity (fresh keys/query); also updates own_state().
    QCoro::Task<Result<crypto::OwnVerificationState>> own_verification_state();
    // The last known state, renewed after every recovery, verification and received secret.
    kivo::Watch<crypto::OwnVerificationState>& own_state() { return own_state_; }

    bool holds_cross_signing_keys() const { return master_ && self_signing_; }
    // Whether this published master key of ours is the one we hold or verified.
    bool trusts_own_master(std::string_view public_key) const;
    bool holds_backup_key() const { return backup_key_.has_value(); }
    // Whether the key we hold opens this backup (not only an older one).
    bool holds_key_of(const crypto::BackupVersion& backup) const {
        return backup_key_ && crypto::backup_key_matches(*backup_key_, backup.public_key);
    }

    // After a SAS with another of our devices proved our master key: trust it and, holding the
    // self-signing key, sign that device.
    QCoro::Task<Result<void>> trust_own_master(std::string master_key, std::optional<std::string> other_device);
    // After a SAS with another user proved their master key: sign it with our user-signing key.
    QCoro::Task<Result<void>> sign_user_master(std::string user_id, std::string master_key);
    bool holds_user_signing_key() const { return user_signing_.has_value(); }
    // A secret that another of our verified devices sent: kept only when it matches its public key.
    QCoro::Task<Result<void>> accept_gossiped_secret(std::string name, SecretString value);
    // The secret this device can hand to another of our verified devices, if it holds it.
    std::optional<SecretString> secret_for_gossip(const std::string& name) const;

private:
    Recovery(std::shared_ptr<Client> client, std::shared_ptr<E2eeDriver> e2ee);
    static bool keeps(const store::CryptoRecord& record);
    QCoro::Task<Result<json>> query_own_keys();
    QCoro::Task<Result<void>> save(std::vector<store::CryptoRecord> records);
    QCoro::Task<Result<void>> sign_device(const json& device_keys);
    QCoro::Task<Result<std::optional<json>>> fetch_account_data(const std::string& type);
    QCoro::Task<Result<json>> send(http::Method method, http::Endpoint endpoint, std::optional<json> body);
    static QCoro::Task<void> download_in_background(std::weak_ptr<Recovery> weak);
    // The current backup when we may upload to it; nullopt when there is none, KeyMismatch when
    // it is not trusted.
    QCoro::Task<Result<std::optional<crypto::BackupVersion>>> trusted_backup();
    std::vector<std::string> not_backed_up(const std::string& version, std::size_t limit) const;
    QCoro::Task<Result<void>> mark_backed_up(std::string version, std::vector<std::string> sessions);
    // One batch; 0 when nothing is left.
    QCoro::Task<Result<std::size_t>> upload_batch();
    static QCoro::Task<void> upload_loop(std::weak_ptr<Recovery> weak);

    std::weak_ptr<Client> client_;
    std::shared_ptr<E2eeDriver> e2ee_;
    std::optional<SecretBytes> master_, self_signing_, user_signing_;
    std::optional<SecretBytes> backup_key_;
    std::optional<SecretString> new_recovery_key_;
    std::optional<std::string> trusted_master_;  // public key we verified
    kivo::Watch<crypto::OwnVerificationState> own_state_{crypto::OwnVerificationState::Unknown};
    std::map<std::string, std::string> backed_up_;  // session id -> backup version holding it
    std::optional<crypto::BackupVersion> upload_target_;
    bool uploading_ = false;
    bool upload_again_ = false;
    std::shared_ptr<E2eeDriver::RoomKeysListener> keys_listener_;
};

}  // namespace mx
