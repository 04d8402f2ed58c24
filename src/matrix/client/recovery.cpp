/*
 * Holds the account's cross-signing seeds and backup key on this device, restores them from secret
 * storage or from another device, and keeps the room-key backup filled. start loads the stored
 * records and sets the upload loop going; recover, enable_recovery and accept_gossiped_secret
 * bring in new keys, saving them to the store before they change the members that hold them. After
 * a new backup key they drop the cached upload_target_ and call schedule_backup_upload, and the
 * loop then sends sessions in batches and marks them in backed_up_. The client is held weakly, so
 * operations that go to the server lock it first and end with a Cancelled error once it is gone or
 * shut down.
 */
#include "matrix/client/recovery.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <qcoro/qcorotimer.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "matrix/client/account.h"
#include "matrix/core/base64.h"
#include "matrix/core/canonical_json.h"
#include "matrix/core/random.h"
#include "matrix/core/recovery_key.h"
#include "matrix/crypto/olm/pk.h"
#include "matrix/crypto/secret_storage.h"
#include "matrix/store/crypto_store.h"

namespace mx {

namespace {

using http::Endpoint;
using http::Method;

std::shared_ptr<spdlog::logger> logger() {
    static auto l = kivo::log::get("kivo::matrix::recovery");
    return l;
}

Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }

// Sessions per PUT /room_keys/keys.
constexpr std::size_t kBackupBatch = 100;
// Waits after failed uploads: doubling from the first, never longer than the last.
constexpr std::chrono::milliseconds kBackupRetryFirst{2000};
// Starting at 2 s, the waits run 2, 4, 8 and so on up to 256 s, then stay at 300 s because 512
// would pass this limit.
constexpr std::chrono::milliseconds kBackupRetryMax{5 * 60 * 1000};

// The record of a recovery key the person has not kept yet.
constexpr const char* kNewKeyKind = "secret";
// The backup key's record has the same kind, so only the id tells the two apart.
constexpr const char* kNewKeyId = "new_recovery_key";

// state needs all of these under the default key before it reports Enabled, while recover takes
// whichever are present.
std::vector<std::string> secret_names() {
    return {crypto::kMasterSecret, crypto::kSelfSigningSecret, crypto::kUserSigningSecret, crypto::kBackupSecret};
}

// Gives nullopt alike for absent text, text that does not decode and a length other than 32 bytes,
// so a damaged stored seed is treated as one this device does not have.
std::optional<SecretBytes> seed_from(const std::optional<SecretString>& text) {
    if (!text) return std::nullopt;
    auto bytes = base64_decode(text->view());
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return SecretBytes::take(*bytes);
}

// The text form used in the store records, in secret storage and for gossip: 32 bytes become 43
// characters without padding. seed_from reads it back.
SecretString encoded(const SecretBytes& b) {
    std::string text = base64_encode_unpadded(b.bytes());
    return SecretString::take(text);
}

}  // namespace

Recovery::Recovery(std::shared_ptr<Client> client, std::shared_ptr<E2eeDriver> e2ee)
    : client_(client), e2ee_(std::move(e2ee)) {}

// Decides which crypto-store records belong to this class. A new kind of record has to be added
// here too, or start skips it and take_own_records leaves it in the caller's list.
bool Recovery::keeps(const store::CryptoRecord& record) {
    return record.kind == "cross_signing" || (record.kind == "secret" && record.id == "backup") ||
           (record.kind == kNewKeyKind && record.id == kNewKeyId) ||
           (record.kind == "trust" && record.id == "own_master") || record.kind == "backed_up";
}

std::vector<store::CryptoRecord> Recovery::take_own_records(std::vector<store::CryptoRecord>& records) {
    std::vector<store::CryptoRecord> own;
    // Puts the records of others first and ours last, each group in its old order. From {other,
    // ours, other} the caller keeps the two others and gets the one of ours back; the moved-from
    // tail is then erased.
    auto rest = std::stable_partition(records.begin(), records.end(), [](const auto& r) { return !keeps(r); });
    std::move(rest, records.end(), std::back_inserter(own));
    records.erase(rest, records.end());
    return own;
}

// Reads the records on the store executor and hands them to the overload below, which does the
// rest.
QCoro::Task<Result<std::shared_ptr<Recovery>>> Recovery::start(std::shared_ptr<Client> client,
                                                               std::shared_ptr<E2eeDriver> e2ee) {
    // Weak, so that a job still waiting in the queue does not keep a closed store alive; it then
    // ends with a Cancelled error.
    std::weak_ptr<store::StateStore> weak_store = client->state_store();
    auto job = [weak_store]() -> Result<std::vector<store::CryptoRecord>> {
        auto state = weak_store.lock();
        if (!state) return fail(ErrorKind::Cancelled, "store closed");
        return store::CryptoStore::attached(*state).load_all();
    };
    auto loaded = co_await client->store_executor()->run(std::move(job));
    if (!loaded) co_return std::unexpected(loaded.error().context("load recovery keys"));
    auto starting = start(std::move(client), std::move(e2ee), std::move(*loaded));
    co_return co_await std::move(starting);
}

// Builds the object from records that are already loaded, without reading the store. It must be
// owned by a shared_ptr before the listener and the first upload are set up, because both work
// through weak pointers to it.
QCoro::Task<Result<std::shared_ptr<Recovery>>> Recovery::start(std::shared_ptr<Client> client,
                                                               std::shared_ptr<E2eeDriver> e2ee,
                                                               std::vector<store::CryptoRecord> loaded) {
    std::shared_ptr<Recovery> self(new Recovery(client, std::move(e2ee)));
    for (auto& r : loaded) {
        if (!keeps(r)) continue;
        if (r.kind == "cross_signing") {
            // A seed that cannot be decoded leaves its member empty, and methods that need the key
            // then report it as missing instead of failing at start.
            auto seed = seed_from(r.value);
            if (r.id == "master") self->master_ = std::move(seed);
            else if (r.id == "self_signing") self->self_signing_ = std::move(seed);
            else if (r.id == "user_signing") self->user_signing_ = std::move(seed);
        } else if (r.kind == "secret" && r.id == "backup") {
            self->backup_key_ = seed_from(r.value);
        } else if (r.kind == kNewKeyKind && r.id == kNewKeyId && r.value && !r.value->empty()) {
            self->new_recovery_key_ = std::move(r.value);
        } else if (r.kind == "trust" && r.id == "own_master" && r.value) {
            self->trusted_master_ = std::string(r.value->view());
        } else if (r.kind == "backed_up" && r.value) {
            // Maps a session id to the backup version that holds it. Sessions marked for an older
            // version still count as not backed up in the current one.
            self->backed_up_[r.id] = std::string(r.value->view());
        }
    }
    // The listener must not hold a strong pointer: this object shares ownership of e2ee_, and the
    // two would then keep each other alive.
    std::weak_ptr<Recovery> weak = self;
    self->keys_listener_ = self->e2ee_->listen_room_keys([weak](const std::vector<crypto::RoomKeyInfo>&) {
        if (auto s = weak.lock()) s->schedule_backup_upload();
    });
    // Keys that came while the backup was unknown or this device was off.
    self->schedule_backup_upload();
    co_return self;
}

// Writes the records on the store executor in a single apply call. Callers change their members
// only after it succeeds, so a failed write does not leave memory ahead of the store.
QCoro::Task<Result<void>> Recovery::save(std::vector<store::CryptoRecord> records) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    // Shared, so that copying the job does not copy the secrets in it.
    auto shared = std::make_shared<std::vector<store::CryptoRecord>>(std::move(records));
    std::weak_ptr<store::StateStore> weak_store = client->state_store();
    auto job = [weak_store, shared]() -> Result<void> {
        auto state = weak_store.lock();
        if (!state) return fail(ErrorKind::Cancelled, "store closed");
        return store::CryptoStore::attached(*state).apply(*shared);
    };
    auto saved = co_await client->store_executor()->run(std::move(job));
    if (!saved) co_return std::unexpected(saved.error().context("save recovery keys"));
    co_return Result<void>{};
}

// The result has two layers that callers test in turn: an error when the fetch failed, and an
// empty optional when the account has no data of this type.
QCoro::Task<Result<std::optional<json>>> Recovery::fetch_account_data(const std::string& type) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    co_return co_await client->account().fetch_account_data(type);
}

QCoro::Task<Result<json>> Recovery::send(Method method, Endpoint endpoint, std::optional<json> body) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    co_return co_await client->send_raw(method, std::move(endpoint), std::move(body));
}

QCoro::Task<Result<json>> Recovery::query_own_keys() {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    // An empty device list asks for all of the user's devices. The answer also carries the
    // published cross-signing keys, so one request serves both the identity and the device checks.
    json body{{"device_keys", {{me, json::array()}}}};
    auto endpoint = Endpoint::client_v3({"keys", "query"});
    co_return co_await client->send_raw(Method::Post, std::move(endpoint), std::move(body));
}

// Judges the account, not this device: Disabled without a default key, Incomplete as soon as one
// secret is missing or not encrypted under that key, otherwise Enabled. Whether the secrets are
// held locally plays no part.
QCoro::Task<Result<RecoveryState>> Recovery::state() {
    // Keeps the object alive across the awaits below, after which its members are used again.
    auto self = shared_from_this();
    const std::string default_type = crypto::kSecretStorageDefaultKey;
    auto def = co_await fetch_account_data(default_type);
    if (!def) co_return std::unexpected(def.error());
    auto key_id = *def ? get_string(**def, "key") : std::nullopt;
    if (!key_id) co_return RecoveryState::Disabled;
    const auto names = secret_names();
    for (const std::string& name : names) {
        auto data = co_await fetch_account_data(name);
        if (!data) co_return std::unexpected(data.error());
        if (!*data || !crypto::encrypted_under(**data, *key_id)) co_return RecoveryState::Incomplete;
    }
    co_return RecoveryState::Enabled;
}

// Signs one of our devices with the self-signing key and uploads the signature. self_signing_ must
// be set, since it is used without a test; callers check it or have just filled it. device_keys is
// the object as the server published it, because that is what the signature covers.
QCoro::Task<Result<void>> Recovery::sign_device(const json& device_keys) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    auto pub = ed25519_public_key(*self_signing_);
    if (!pub) co_return std::unexpected(pub.error());
    auto body = crypto::sign_device_upload(client->user_id()->str(), device_keys, *self_signing_,
                                           base64_encode_unpadded(*pub));
    if (!body) co_return std::unexpected(body.error());
    auto endpoint = Endpoint::client_v3({"keys", "signatures", "upload"});
    auto sent = co_await client->send_raw(Method::Post, std::move(endpoint), std::move(*body));
    if (!sent) co_return std::unexpected(sent.error().context("upload device signature"));
    co_return Result<void>{};
}

// Restores the secrets from secret storage with a recovery key or passphrase. Nothing is saved or
// adopted until every secret found has been decrypted and compared with its public key, so a
// failure up to the save leaves store and members as they were. A failure after it, such as a
// refused device signature, returns an error although the keys are already saved and in use.
QCoro::Task<Result<void>> Recovery::recover(SecretString key_or_passphrase) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    std::string my_device = client->device_id()->str();

    // 1-3: the key and its check value.
    const std::string default_type = crypto::kSecretStorageDefaultKey;
    auto def = co_await fetch_account_data(default_type);
    if (!def) co_return std::unexpected(def.error());
    auto key_id = *def ? get_string(**def, "key") : std::nullopt;
    if (!key_id) co_return fail(crypto_error(CryptoError::NoDefaultKey, "no secret storage key"));
    const std::string description_type = "m.secret_storage.key." + *key_id;
    auto description = co_await fetch_account_data(description_type);
    if (!description) co_return std::unexpected(description.error());
    if (!*description)
        co_return fail(crypto_error(CryptoError::NoDefaultKey, "the secret storage key is not described"));
    auto info = crypto::parse_key_info(*key_id, **description);
    if (!info) co_return std::unexpected(info.error());
    auto key = crypto::key_from_user_input(*info, key_or_passphrase);
    // Cleared before the result is looked at, so the input is wiped after a wrong key as well.
    key_or_passphrase.clear();
    if (!key) co_return std::unexpected(key.error());

    // 4: the secrets stored under this key (MAC first).
    std::map<std::string, SecretString> secrets;
    const auto names = secret_names();
    for (const std::string& name : names) {
        auto data = co_await fetch_account_data(name);
        if (!data) co_return std::unexpected(data.error());
        // A secret that is missing here, or below is not encrypted under this key, is skipped.
        // Recovery may therefore bring back only some of them, and the later steps test which ones
        // arrived.
        if (!*data) continue;
        auto enc = crypto::encrypted_under(**data, *key_id);
        if (!enc) continue;
        auto plain = crypto::decrypt_secret(*key, name, *enc);
        if (!plain) {
            // Without a key check value a wrong key shows here first.
            if (crypto_error_of(plain.error()) == CryptoError::MacMismatch)
                co_return fail(crypto_error(CryptoError::WrongRecoveryKey, "the recovery key does not match"));
            co_return std::unexpected(plain.error());
        }
        secrets.emplace(name, std::move(*plain));
    }
    // The storage key has no use after the loop, so it does not stay in memory during the requests
    // that follow.
    key->clear();

    // 5: every private key against its published public key; nothing is stored on a mismatch.
    auto keys = co_await query_own_keys();
    if (!keys) co_return std::unexpected(keys.error().context("recover"));
    // Finds our own entry in one section of the answer, such as master_keys, or nullptr. The
    // pointer leads into keys, which has to outlive it.
    auto member = [&](const char* field) -> const json* {
        const json* all = get_object(*keys, field);
        return all ? get_object(*all, me) : nullptr;
    };
    auto identity = crypto::parse_user_identity(me, member("master_keys"), member("self_signing_keys"),
                                                member("user_signing_keys"));
    std::optional<SecretBytes> master, ssk, usk, backup;
    auto take = [&](const char* name) {
        auto it = secrets.find(name);
        return it == secrets.end() ? std::optional<SecretString>() : std::optional<SecretString>(it->second);
    };
    master = seed_from(take(crypto::kMasterSecret));
    ssk = seed_from(take(crypto::kSelfSigningSecret));
    usk = seed_from(take(crypto::kUserSigningSecret));
    auto mismatch = [] {
        return fail(crypto_error(CryptoError::KeyMismatch, "a stored key does not match its public key"));
    };
    // A published identity is required only if at least one cross-signing seed was found. An
    // account whose storage yields nothing but the backup key passes without one.
    if (master || ssk || usk) {
        if (!identity) co_return mismatch();
        if (master && !crypto::seed_matches(*master, identity->master.public_key)) co_return mismatch();
        if (ssk && (!identity->self_signing || !crypto::seed_matches(*ssk, identity->self_signing->public_key)))
            co_return mismatch();
        if (usk && (!identity->user_signing || !crypto::seed_matches(*usk, identity->user_signing->public_key)))
            co_return mismatch();
    }
    // Stays empty when the server has no backup, which later keeps the download from starting.
    std::optional<crypto::BackupVersion> version;
    if (auto b = take(crypto::kBackupSecret)) {
        auto decoded = crypto::decode_backup_key(b->view());
        if (!decoded) co_return mismatch();
        auto version_endpoint = Endpoint::client_v3({"room_keys", "version"});
        auto answer = co_await client->send_raw(Method::Get, std::move(version_endpoint));
        if (answer) {
            auto parsed = crypto::parse_backup_version(*answer);
            if (!parsed) co_return std::unexpected(parsed.error());
            // A backup with an algorithm not supported here is refused like one made for another
            // key, since the key cannot be tied to it.
            if (!parsed->supported() || !crypto::backup_key_matches(*decoded, parsed->public_key)) co_return mismatch();
            version = *parsed;
        } else if (!is_kind(answer.error(), ErrorKind::NotFound)) {
            co_return std::unexpected(answer.error().context("recover"));
        }
        backup = std::move(*decoded);
    }

    // 6: store, trust our master key, sign this device.
    std::vector<store::CryptoRecord> records;
    if (master) records.push_back({"cross_signing", "master", encoded(*master)});
    if (ssk) records.push_back({"cross_signing", "self_signing", encoded(*ssk)});
    if (usk) records.push_back({"cross_signing", "user_signing", encoded(*usk)});
    if (backup) records.push_back({"secret", "backup", encoded(*backup)});
    // The published master key is trusted on the strength of a master or self-signing seed that
    // matched the identity above. A user-signing seed alone does not lead to this record.
    if (identity && (master || ssk))
        records.push_back({"trust", "own_master", SecretString(identity->master.public_key)});
    // The seeds move into the members only after the save; they were encoded into the records
    // first, so moving them loses nothing.
    auto saved = co_await save(std::move(records));
    if (!saved) co_return saved;
    if (master) master_ = std::move(master);
    if (ssk) self_signing_ = std::move(ssk);
    if (usk) user_signing_ = std::move(usk);
    if (backup) backup_key_ = std::move(backup);
    if (identity && (master_ || self_signing_)) trusted_master_ = identity->master.public_key;

    if (self_signing_ && identity && identity->self_signing) {
        const json* devices = find_path(*keys, "device_keys");
        const json* mine = devices ? get_object(*devices, me) : nullptr;
        const json* device = mine ? get_object(*mine, my_device) : nullptr;
        // A device that the identity already signs is left alone, so recovering again uploads no
        // second signature.
        if (device && !identity->signs_device(*device)) {
            auto signed_up = co_await sign_device(*device);
            if (!signed_up) co_return signed_up;
        }
    }
    // Our own keys changed: the machine reads them again.
    crypto::SyncInput changed;
    changed.changed_users = {me};
    (void)e2ee_->machine().receive_sync_changes(changed);
    // A failure here is only logged: the secrets are already saved, and failing the whole call
    // would report a recovery that did take place as lost.
    auto requeried = co_await e2ee_->process_outgoing();
    if (!requeried) logger()->warn("own keys not queried again: {}", requeried.error().display());

    // 7: the backup downloads on its own.
    (void)co_await own_verification_state();
    // Started without being awaited, so recover can return before the download ends. It needs both
    // a backup that matched and its key.
    if (version && backup_key_) download_in_background(weak_from_this());
    // Makes the upload loop judge the backup again. One that was refused before may pass now that
    // its key or a trusted master key is here.
    upload_target_.reset();
    schedule_backup_upload();
    co_return Result<void>{};
}

// Locks the pointer once and then keeps the object alive until the download ends. The callers do
// not wait for the result, so a failure can only be logged.
QCoro::Task<void> Recovery::download_in_background(std::weak_ptr<Recovery> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    auto done = co_await self->download_room_keys();
    if (!done) logger()->warn("backup download failed: {}", done.error().display());
}

// Creates a new key backup and new secret storage for the seeds on this device, and returns the
// recovery key that opens it. The master and self-signing seeds are required, the user-signing one
// is optional. Each step returns at its first failure, and until the last write the account's
// default key is the one it had before.
QCoro::Task<Result<SecretString>> Recovery::enable_recovery() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    if (!master_ || !self_signing_)
        co_return fail(ErrorKind::InvalidState, "enable recovery: no cross-signing keys on this device");

    // A new backup, signed by our master key and this device.
    auto pk = olm::PkDecryption::generate();
    if (!pk) co_return std::unexpected(pk.error());
    auto backup_private = pk->private_key();
    if (!backup_private) co_return std::unexpected(backup_private.error());
    auto master_pub = ed25519_public_key(*master_);
    if (!master_pub) co_return std::unexpected(master_pub.error());
    std::string master_key = base64_encode_unpadded(*master_pub);
    // The master key's signature lets another device that trusts our master key accept this backup
    // in trusted_backup without holding the backup's private key.
    auto auth = crypto::backup_auth_data(pk->public_key(), me, master_key, ed25519_signer(*master_));
    if (!auth) co_return std::unexpected(auth.error());
    auto version_endpoint = Endpoint::client_v3({"room_keys", "version"});
    json version_body{{"algorithm", crypto::kBackupAlgorithm}, {"auth_data", *auth}};
    auto created = co_await client->send_raw(Method::Post, std::move(version_endpoint), std::move(version_body));
    if (!created) co_return std::unexpected(created.error().context("create key backup"));

    // The secret storage key and its secrets; the default key goes last, once all are in place.
    auto key = SecretBytes::take(random_bytes(32));
    std::string key_id = random_url_safe(24);
    // The iv and MAC go into the public description, so that a wrong key can be recognised before
    // it is tried on a secret.
    auto [iv, mac] = crypto::key_check_value(key);
    json description{{"algorithm", crypto::kSecretStorageAlgorithm}, {"iv", iv}, {"mac", mac}};
    std::string description_type = "m.secret_storage.key." + key_id;
    auto r = co_await client->account().set_account_data(std::move(description_type), std::move(description));
    if (!r) co_return std::unexpected(r.error());
    std::vector<std::pair<const char*, SecretString>> secrets;
    secrets.emplace_back(crypto::kMasterSecret, encoded(*master_));
    secrets.emplace_back(crypto::kSelfSigningSecret, encoded(*self_signing_));
    // Without this seed its secret is not written for the new key, and state then answers
    // Incomplete.
    if (user_signing_) secrets.emplace_back(crypto::kUserSigningSecret, encoded(*user_signing_));
    secrets.emplace_back(crypto::kBackupSecret, encoded(*backup_private));
    for (auto& [name, value] : secrets) {
        auto enc = crypto::encrypt_secret(key, name, value.view());
        // The ciphertext sits under the id of the key that opens it, as {"encrypted": {key_id:
        // ...}}; state and recover look it up by that id.
        json stored{{"encrypted", {{key_id, enc.to_json()}}}};
        std::string type = name;
        r = co_await client->account().set_account_data(std::move(type), std::move(stored));
        if (!r) co_return std::unexpected(r.error());
    }
    // Kept here before the storage becomes the account's: from then on nobody else has its key.
    SecretString recovery_key = encode_recovery_key(key.bytes());
    key.clear();
    std::vector<store::CryptoRecord> records;
    records.push_back({"secret", "backup", encoded(*backup_private)});
    records.push_back({kNewKeyKind, kNewKeyId, recovery_key});
    // If this fails, the call ends before the default key is written, so the account is not
    // pointed at storage whose key was not kept.
    auto saved = co_await save(std::move(records));
    if (!saved) co_return std::unexpected(saved.error());
    backup_key_ = std::move(*backup_private);
    new_recovery_key_ = recovery_key;

    json default_key{{"key", key_id}};
    std::string default_type = crypto::kSecretStorageDefaultKey;
    r = co_await client->account().set_account_data(std::move(default_type), std::move(default_key));
    // Only the unused recovery key is dropped again. The new backup key stays in the store and in
    // backup_key_, because the backup it belongs to already exists on the server.
    if (!r) {
        // The storage is not the account's: its key opens nothing anyone will look for.
        if (auto forgot = co_await forget_new_recovery_key(); !forgot)
            logger()->warn("unused recovery key not removed: {}", forgot.error().display());
        co_return std::unexpected(r.error());
    }
    upload_target_.reset();
    schedule_backup_upload();
    co_return recovery_key;
}

// Removes the kept recovery key, first from the store and then from memory. If the save fails,
// new_recovery_key_ is unchanged and the call can be repeated.
QCoro::Task<Result<void>> Recovery::forget_new_recovery_key() {
    auto self = shared_from_this();
    std::vector<store::CryptoRecord> records;
    records.push_back({kNewKeyKind, kNewKeyId, std::nullopt});
    auto saved = co_await save(std::move(records));
    if (!saved) co_return saved;
    if (new_recovery_key_) new_recovery_key_->clear();
    new_recovery_key_.reset();
    co_return Result<void>{};
}

// An empty optional means there is no backup to work with: either the server has none or its
// algorithm is not supported here. It says nothing about trust, which trusted_backup adds.
QCoro::Task<Result<std::optional<crypto::BackupVersion>>> Recovery::current_backup() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    auto endpoint = Endpoint::client_v3({"room_keys", "version"});
    auto answer = co_await client->send_raw(Method::Get, std::move(endpoint));
    if (!answer) {
        if (is_kind(answer.error(), ErrorKind::NotFound)) co_return std::optional<crypto::BackupVersion>();
        co_return std::unexpected(answer.error().context("key backup version"));
    }
    auto version = crypto::parse_backup_version(*answer);
    if (!version) co_return std::unexpected(version.error());
    if (!version->supported()) co_return std::optional<crypto::BackupVersion>();
    co_return std::optional<crypto::BackupVersion>(std::move(*version));
}

QCoro::Task<Result<std::optional<crypto::BackupVersion>>> Recovery::trusted_backup() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    auto version = co_await current_backup();
    // Errors and the empty answer go through unchanged, so callers can tell no backup from one
    // that is not trusted.
    if (!version || !*version) co_return version;
    // We only send keys to a backup whose key we hold, or one a trusted key of ours signed.
    bool ours = backup_key_ && crypto::backup_key_matches(*backup_key_, (*version)->public_key);
    // Encrypting for the backup takes only its public key, so a device without the private key can
    // upload too; a signature by the trusted master key then takes the place of holding it.
    crypto::BackupSigners signers{client->user_id()->str(), trusted_master_, {}};
    if (!ours && !crypto::backup_signed_by_trusted(**version, signers))
        co_return fail(crypto_error(CryptoError::KeyMismatch, "the key backup is not trusted"));
    co_return version;
}

// Sends all exportable sessions in one request, whether or not they are marked as backed up, and
// returns how many went. Having no backup is an error here, whereas upload_batch answers zero.
QCoro::Task<Result<std::size_t>> Recovery::upload_room_keys() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    auto version = co_await trusted_backup();
    if (!version) co_return std::unexpected(version.error());
    if (!*version) co_return fail(ErrorKind::NotFound, "no key backup");
    json rooms = json::object();
    std::vector<std::string> sent_ids;
    for (const auto& k : e2ee_->machine().export_room_keys()) {
        auto data = crypto::encrypt_for_backup((*version)->public_key, k, {});
        // A session that cannot be encrypted is left out of sent_ids as well, so it is not marked
        // and still counts as not backed up.
        if (!data) continue;
        rooms[k.room_id]["sessions"][k.session_id] = std::move(*data);
        sent_ids.push_back(k.session_id);
    }
    if (sent_ids.empty()) co_return std::size_t{0};
    auto endpoint = Endpoint::client_v3({"room_keys", "keys"});
    endpoint.query("version", (*version)->version);
    json upload{{"rooms", std::move(rooms)}};
    auto sent = co_await client->send_raw(Method::Put, std::move(endpoint), std::move(upload));
    if (!sent) co_return std::unexpected(sent.error().context("upload room keys"));
    std::size_t count = sent_ids.size();
    auto marked = co_await mark_backed_up((*version)->version, std::move(sent_ids));
    // The upload itself succeeded, so this is only logged. The sessions stay unmarked and the
    // upload loop may send them again.
    if (!marked) logger()->warn("backed-up sessions not recorded: {}", marked.error().display());
    co_return count;
}

// Lists up to limit sessions that are not marked for this version. For version "2" a session
// marked "1" is listed like an unmarked one, so a replaced backup is filled from the start.
std::vector<std::string> Recovery::not_backed_up(const std::string& version, std::size_t limit) const {
    std::vector<std::string> out;
    for (const auto& k : e2ee_->machine().room_key_ids()) {
        if (out.size() >= limit) break;
        auto it = backed_up_.find(k.session_id);
        if (it == backed_up_.end() || it->second != version) out.push_back(k.session_id);
    }
    return out;
}

std::size_t Recovery::keys_not_backed_up() const {
    // Until a backup has been found and accepted, and again after upload_target_ is dropped, every
    // session counts.
    if (!upload_target_) return e2ee_->machine().room_key_ids().size();
    return not_backed_up(upload_target_->version, std::numeric_limits<std::size_t>::max()).size();
}

// Saves one record per session with the version as its value, then updates the map. A session
// marked for an earlier version gets the new one in place of the old.
QCoro::Task<Result<void>> Recovery::mark_backed_up(std::string version, std::vector<std::string> sessions) {
    std::vector<store::CryptoRecord> records;
    records.reserve(sessions.size());
    for (const auto& id : sessions) records.push_back({"backed_up", id, SecretString(version)});
    auto saved = co_await save(std::move(records));
    if (!saved) co_return saved;
    for (auto& id : sessions) backed_up_[std::move(id)] = version;
    co_return Result<void>{};
}

// One step of upload_loop: returns the number of sessions sent, or zero when nothing is left or
// there is no backup. With 250 sessions waiting, and all of them exportable, the steps send 100,
// 100 and 50, and a fourth finds none.
QCoro::Task<Result<std::size_t>> Recovery::upload_batch() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!upload_target_) {
        auto version = co_await trusted_backup();
        if (!version) co_return std::unexpected(version.error());
        if (!*version) co_return std::size_t{0};
        // Kept between batches, so that the version request and the trust check do not run for
        // each one.
        upload_target_ = std::move(**version);
    }
    // A copy, because recover or another method may reset upload_target_ while this step waits for
    // the server. The sessions must be marked with the version they were actually sent to.
    const crypto::BackupVersion target = *upload_target_;
    auto ids = not_backed_up(target.version, kBackupBatch);
    if (ids.empty()) co_return std::size_t{0};
    json rooms = json::object();
    std::vector<std::string> sent_ids;
    for (const auto& k : e2ee_->machine().export_room_keys(ids)) {
        auto data = crypto::encrypt_for_backup(target.public_key, k, {});
        if (!data) continue;
        rooms[k.room_id]["sessions"][k.session_id] = std::move(*data);
        sent_ids.push_back(k.session_id);
    }
    if (sent_ids.empty()) co_return std::size_t{0};
    auto endpoint = Endpoint::client_v3({"room_keys", "keys"});
    endpoint.query("version", target.version);
    json upload{{"rooms", std::move(rooms)}};
    auto sent = co_await client->send_raw(Method::Put, std::move(endpoint), std::move(upload));
    if (!sent) {
        // The backup may have been replaced (M_WRONG_ROOM_KEYS_VERSION) or removed: check it again.
        upload_target_.reset();
        co_return std::unexpected(sent.error().context("upload room keys"));
    }
    std::size_t count = sent_ids.size();
    auto marked = co_await mark_backed_up(target.version, std::move(sent_ids));
    // Returned as an error, unlike in upload_room_keys: reported as a success, the unmarked
    // sessions would be picked again and sent over and over without a pause.
    if (!marked) co_return std::unexpected(marked.error());
    co_return count;
}

// Asks for a pass of the upload loop and makes sure only one loop runs. If one is running, the
// flag alone is enough, as the loop looks at it before it stops; during the wait after a failure
// the call does not shorten that wait.
void Recovery::schedule_backup_upload() {
    upload_again_ = true;
    if (uploading_) return;
    // Set before the call, because the coroutine starts running at once and may clear it again
    // before the call returns.
    uploading_ = true;
    upload_loop(weak_from_this());
}

// Calls upload_batch until there is nothing left to send, waiting longer after each failure. It
// holds the object strongly during a step but only weakly in between, and wherever it stops with
// the object still alive it clears uploading_, without which no later loop could start.
QCoro::Task<void> Recovery::upload_loop(std::weak_ptr<Recovery> weak) {
    auto wait = kBackupRetryFirst;
    bool rechecked = false;
    while (true) {
        std::optional<Result<std::size_t>> step;
        {
            auto self = weak.lock();
            if (!self) co_return;
            auto client = self->client_.lock();
            if (!client || client->is_shut_down()) {
                self->uploading_ = false;
                co_return;
            }
            // Cleared before the batch, not after it: keys that arrive while the batch is under
            // way set it again, and the check below then sees them.
            self->upload_again_ = false;
            step = co_await self->upload_batch();
            if (*step) {
                wait = kBackupRetryFirst;
                rechecked = false;
                // More sessions may be waiting after a batch that sent some, so the next step
                // follows at once. Only a step that sent none can end the loop.
                if (**step > 0) continue;
                if (!self->upload_again_) {
                    self->uploading_ = false;
                    co_return;
                }
                continue;
            }
            const Error& e = step->error();
            const HttpFailure* f = http_of(e);
            bool replaced = is_kind(e, ErrorKind::NotFound) || (f && f->errcode == "M_WRONG_ROOM_KEYS_VERSION");
            // upload_batch dropped its target when the upload failed, so the next step reads the
            // backup version anew. A second such error without a success in between goes on to the
            // wait below, which keeps a backup that is really gone from being asked for in a tight
            // loop.
            if (replaced && !rechecked) {
                // Another device made a new backup: look at it right away, once.
                rechecked = true;
                continue;
            }
            // No timer is left running in this case. New room keys, a recovery or a new backup key
            // call schedule_backup_upload, which starts a fresh loop.
            if (is_kind(e, ErrorKind::Cancelled) || crypto_error_of(e) == CryptoError::KeyMismatch) {
                // Nothing to do until the backup changes or becomes trusted.
                logger()->info("room keys not backed up: {}", e.display());
                self->uploading_ = false;
                co_return;
            }
            logger()->warn("room key backup failed, trying again in {} s: {}", wait.count() / 1000, e.display());
        }
        // No strong reference while waiting: a shut-down client ends the loop at the next turn.
        co_await QCoro::sleepFor(wait);
        // Doubled after the sleep, so the first failure waits the full first interval and no more.
        wait = std::min(wait * 2, kBackupRetryMax);
    }
}

// Fetches the whole backup in one request, decrypts it with the key held here and hands the
// sessions to e2ee_ for import. Without a backup key it fails before asking the server.
QCoro::Task<Result<std::size_t>> Recovery::download_room_keys() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!backup_key_) co_return fail(ErrorKind::InvalidState, "no backup key on this device");
    auto version = co_await current_backup();
    if (!version) co_return std::unexpected(version.error());
    if (!*version) co_return fail(ErrorKind::NotFound, "no key backup");
    // Compared before the download, since a backup that was replaced may use another key, and its
    // sessions could not be read with this one.
    if (!crypto::backup_key_matches(*backup_key_, (*version)->public_key))
        co_return fail(crypto_error(CryptoError::KeyMismatch, "the key backup uses another key"));
    auto endpoint = Endpoint::client_v3({"room_keys", "keys"});
    endpoint.query("version", (*version)->version);
    auto body = co_await client->send_raw(Method::Get, std::move(endpoint));
    if (!body) co_return std::unexpected(body.error().context("download room keys"));
    auto decrypted = crypto::decrypt_backup(*backup_key_, *body);
    // Sessions that failed are only counted; the others are still imported.
    if (decrypted.failed) logger()->warn("{} backed-up sessions could not be read", decrypted.failed);
    // What came from the backup need not go up to it again.
    std::vector<std::string> present;
    for (const auto& k : decrypted.keys) present.push_back(k.session_id);
    // Recorded before the import announces them, so the uploader does not pick them up.
    auto marked = co_await mark_backed_up((*version)->version, std::move(present));
    // Without the marks the import still goes on; the cost is that these sessions may be uploaded
    // once more.
    if (!marked) logger()->warn("backed-up sessions not recorded: {}", marked.error().display());
    co_return co_await e2ee_->import_backed_up_keys(std::move(decrypted.keys));
}

// Queries our own keys again on each call, works out the state and stores it in own_state_. Other
// methods call it just for that update and ignore the result, so a failed query does not turn
// their success into an error.
QCoro::Task<Result<crypto::OwnVerificationState>> Recovery::own_verification_state() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    auto keys = co_await query_own_keys();
    if (!keys) co_return std::unexpected(keys.error());
    auto member = [&](const char* field) -> const json* {
        const json* all = get_object(*keys, field);
        return all ? get_object(*all, me) : nullptr;
    };
    auto parsed = crypto::parse_user_identity(me, member("master_keys"), member("self_signing_keys"),
                                              member("user_signing_keys"));
    std::optional<crypto::UserIdentity> identity;
    // An identity that cannot be parsed is taken as none, not as a failure.
    if (parsed) identity = std::move(*parsed);
    bool trusted = identity && trusts_own_master(identity->master.public_key);
    const json* devices = member("device_keys");
    const json* device = devices ? get_object(*devices, client->device_id()->str()) : nullptr;
    auto state = crypto::own_verification_state(true, identity, trusted, device);
    own_state_.set_if_changed(state);
    co_return state;
}

// Either proof is enough: a master seed held here that yields this public key, or the key recorded
// as trusted. Both compare the key itself, so when a different master key is published the old
// trust does not carry over to it.
bool Recovery::trusts_own_master(std::string_view public_key) const {
    return (master_ && crypto::seed_matches(*master_, public_key)) || trusted_master_ == public_key;
}

// Records a master key that the caller has already verified, and signs the device it was verified
// with if one is named and the self-signing key is here. Without either, recording the trust is
// the whole job and the call succeeds.
QCoro::Task<Result<void>> Recovery::trust_own_master(std::string master_key, std::optional<std::string> other_device) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::vector<store::CryptoRecord> records;
    records.push_back({"trust", "own_master", SecretString(master_key)});
    auto saved = co_await save(std::move(records));
    if (!saved) co_return saved;
    trusted_master_ = master_key;
    if (!other_device || !self_signing_) {
        (void)co_await own_verification_state();
        co_return Result<void>{};
    }
    auto keys = co_await query_own_keys();
    if (!keys) co_return std::unexpected(keys.error());
    const json* devices = get_object(*keys, "device_keys");
    const json* mine = devices ? get_object(*devices, client->user_id()->str()) : nullptr;
    const json* device = mine ? get_object(*mine, *other_device) : nullptr;
    // The trust recorded above remains in force; the error concerns only the signature.
    if (!device) co_return fail(ErrorKind::NotFound, "the verified device is not published");
    auto signed_up = co_await sign_device(*device);
    (void)co_await own_verification_state();
    // The state is refreshed before this is returned, so a failed signature does not leave it
    // outdated.
    co_return signed_up;
}

// Signs another user's master key with our user-signing key once that user has been verified. The
// key is fetched again because the signature covers the published object, and it must equal the
// master_key passed in.
QCoro::Task<Result<void>> Recovery::sign_user_master(std::string user_id, std::string master_key) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    if (!user_signing_) co_return fail(ErrorKind::InvalidState, "no user-signing key on this device");
    json body{{"device_keys", {{user_id, json::array()}}}};
    auto endpoint = Endpoint::client_v3({"keys", "query"});
    auto keys = co_await client->send_raw(Method::Post, std::move(endpoint), std::move(body));
    if (!keys) co_return std::unexpected(keys.error());
    const json* masters = get_object(*keys, "master_keys");
    // Only the master key is signed, so the other two keys are not handed over.
    auto them = crypto::parse_user_identity(user_id, masters ? get_object(*masters, user_id) : nullptr, nullptr,
                                            nullptr);
    // Only the key the SAS proved, never one published since.
    if (!them || them->master.public_key != master_key)
        co_return fail(crypto_error(CryptoError::KeyMismatch, "the master key changed during verification"));
    auto pub = ed25519_public_key(*user_signing_);
    if (!pub) co_return std::unexpected(pub.error());
    auto upload = crypto::sign_master_upload(client->user_id()->str(), *them, *user_signing_,
                                             base64_encode_unpadded(*pub));
    if (!upload) co_return std::unexpected(upload.error());
    auto sig_endpoint = Endpoint::client_v3({"keys", "signatures", "upload"});
    auto sent = co_await client->send_raw(Method::Post, std::move(sig_endpoint), std::move(*upload));
    if (!sent) co_return std::unexpected(sent.error().context("upload master key signature"));
    co_return Result<void>{};
}

// Takes in a secret that another device sent and keeps it only if it fits what the account
// publishes: the backup key is compared with the current backup, a cross-signing seed with its
// public key. A name that is none of the four ends as a mismatch.
QCoro::Task<Result<void>> Recovery::accept_gossiped_secret(std::string name, SecretString value) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    auto mismatch = [] {
        return fail(crypto_error(CryptoError::KeyMismatch, "a gossiped secret does not match its public key"));
    };
    if (name == crypto::kBackupSecret) {
        auto key = crypto::decode_backup_key(value.view());
        if (!key) co_return mismatch();
        auto version = co_await current_backup();
        if (!version) co_return std::unexpected(version.error());
        // Stricter than recover: with no backup on the server there is nothing to compare the key
        // with, so it is refused.
        if (!*version || !crypto::backup_key_matches(*key, (*version)->public_key)) co_return mismatch();
        std::vector<store::CryptoRecord> records;
        records.push_back({"secret", "backup", encoded(*key)});
        auto saved = co_await save(std::move(records));
        if (!saved) co_return saved;
        backup_key_ = std::move(*key);
        // The cached target may be missing or belong to an earlier backup; the loop has to look
        // again with the new key.
        upload_target_.reset();
        schedule_backup_upload();
        // As after a recovery: what this device cannot read yet may be in the backup.
        download_in_background(weak_from_this());
        co_return Result<void>{};
    }
    auto seed = seed_from(std::optional<SecretString>(value));
    if (!seed) co_return mismatch();
    auto keys = co_await query_own_keys();
    if (!keys) co_return std::unexpected(keys.error());
    auto member = [&](const char* field) -> const json* {
        const json* all = get_object(*keys, field);
        return all ? get_object(*all, me) : nullptr;
    };
    auto identity = crypto::parse_user_identity(me, member("master_keys"), member("self_signing_keys"),
                                                member("user_signing_keys"));
    if (!identity) co_return mismatch();
    // Both are set together by the one test that fits the name. An unknown name, or a self-signing
    // or user-signing key that is not published, leaves them empty and is refused below.
    std::optional<std::string> expected;
    const char* id = nullptr;
    if (name == crypto::kMasterSecret) expected = identity->master.public_key, id = "master";
    if (name == crypto::kSelfSigningSecret && identity->self_signing)
        expected = identity->self_signing->public_key, id = "self_signing";
    if (name == crypto::kUserSigningSecret && identity->user_signing)
        expected = identity->user_signing->public_key, id = "user_signing";
    if (!id || !expected || !crypto::seed_matches(*seed, *expected)) co_return mismatch();
    std::vector<store::CryptoRecord> records;
    records.push_back({"cross_signing", id, encoded(*seed)});
    auto saved = co_await save(std::move(records));
    if (!saved) co_return saved;
    // Compared as text through string_view, since comparing the bare pointers would test
    // addresses.
    if (std::string_view(id) == "master") master_ = std::move(seed);
    else if (std::string_view(id) == "self_signing") self_signing_ = std::move(seed);
    else if (std::string_view(id) == "user_signing") user_signing_ = std::move(seed);
    // With the self-signing key and a trusted master key, this device signs itself.
    if (std::string_view(id) == "self_signing" && identity->self_signing &&
        trusted_master_ == identity->master.public_key) {
        const json* device = member("device_keys") ? get_object(*member("device_keys"), client->device_id()->str())
                                                   : nullptr;
        // A device that already carries the signature is not signed again. When signing fails, the
        // seed is already saved and in use although the call returns an error.
        if (device && !identity->signs_device(*device)) {
            auto signed_up = co_await sign_device(*device);
            if (!signed_up) co_return signed_up;
        }
    }
    (void)co_await own_verification_state();
    co_return Result<void>{};
}

// Gives a held secret in the same text form as the store, or nullopt for an unknown name or a key
// this device lacks. It looks at the name only; whom to send the secret to is settled by the
// caller.
std::optional<SecretString> Recovery::secret_for_gossip(const std::string& name) const {
    const std::optional<SecretBytes>* held = nullptr;
    if (name == crypto::kMasterSecret) held = &master_;
    if (name == crypto::kSelfSigningSecret) held = &self_signing_;
    if (name == crypto::kUserSigningSecret) held = &user_signing_;
    if (name == crypto::kBackupSecret) held = &backup_key_;
    // The first test covers a name that matched nothing, the second a known secret that is not
    // held.
    if (!held || !*held) return std::nullopt;
    return encoded(**held);
}

}  // namespace mx
