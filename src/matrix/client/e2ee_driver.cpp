/*
 * Ties a crypto machine, which keeps the encryption state in memory, to the client's HTTP
 * connection, store and sync responses. Sync input, room sends and decryption calls change the
 * machine; persist() writes the resulting changes to the store, and send() carries the machine's
 * requests to the server and hands back the answers. State is saved before the messages that
 * depend on it go out, so a crash cannot lose keys that others already rely on. The coroutines
 * share one machine and can interleave wherever they suspend, so what was read before a co_await
 * may have changed after it.
 */
#include "matrix/client/e2ee_driver.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <qcoro/qcorotimer.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "matrix/core/json.h"
#include "matrix/store/crypto_store.h"

namespace mx {

namespace {

// Looked up on the first call and kept for the rest of the process.
std::shared_ptr<spdlog::logger> logger() {
    static auto l = kivo::log::get("kivo::matrix::e2ee");
    return l;
}

// The machine and the store use separate record types with the same three parts. The strings are
// moved, not copied, so the argument is used up.
std::vector<store::CryptoRecord> to_store(std::vector<crypto::CryptoRecord> in) {
    std::vector<store::CryptoRecord> out;
    out.reserve(in.size());
    for (auto& r : in) out.push_back({std::move(r.kind), std::move(r.id), std::move(r.value)});
    return out;
}

// Returned when the client is gone or shut down. Its own error kind lets a caller tell shutdown
// from a network or storage failure.
Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }

// An event that still has the type m.room.encrypted has not been replaced by its decrypted form.
// Other kinds of latest event, and events without a type, give false.
bool waits_for_decryption(const LatestEvent& latest) {
    const auto* remote = std::get_if<latest::Remote>(&latest);
    return remote && get_string(remote->event, "type") == "m.room.encrypted";
}

}  // namespace

// The client is kept as a weak reference, so the driver does not keep it alive. Methods that need
// it lock it first and have to handle a null result.
E2eeDriver::E2eeDriver(std::shared_ptr<Client> client, std::unique_ptr<crypto::CryptoMachine> machine)
    : client_(client), machine_(std::move(machine)) {}

E2eeDriver::~E2eeDriver() = default;

namespace {

// Nobody waits for this task, so a failure can only be logged. The driver is passed by value
// because the coroutine frame must keep it alive until the upload ends.
QCoro::Task<void> upload_first(std::shared_ptr<E2eeDriver> driver) {
    auto first = co_await driver->process_outgoing();
    if (!first) logger()->warn("device keys not uploaded yet: {}", first.error().display());
}

}  // namespace

// Reads the stored encryption records on the store's executor, so the calling thread does not wait
// for the disk. It needs a logged-in client with a user id, a device id and an executor.
QCoro::Task<Result<std::vector<store::CryptoRecord>>> E2eeDriver::load_records(std::shared_ptr<Client> client) {
    auto* executor = client->store_executor();
    std::weak_ptr<store::StateStore> weak_store = client->state_store();
    if (!client->user_id() || !client->device_id() || !executor)
        co_return fail(ErrorKind::InvalidState, "start encryption: not logged in");
    // The job holds a weak reference so that, while queued, it does not keep the store open. If
    // the store has gone by the time it runs, the result is Cancelled. The crypto store is
    // attached here, where failure can be reported; persist() later uses attached(), which leaves
    // no room for an error.
    auto job = [weak_store]() -> Result<std::vector<store::CryptoRecord>> {
        auto state = weak_store.lock();
        if (!state) return fail(ErrorKind::Cancelled, "store closed");
        auto crypto = store::CryptoStore::attach(*state);
        if (!crypto) return std::unexpected(crypto.error());
        return (*crypto)->load_all();
    };
    auto loaded = co_await executor->run(std::move(job));
    if (!loaded) co_return std::unexpected(loaded.error().context("load encryption state"));
    co_return std::move(*loaded);
}

// Loads the records and passes them to the overload below, which suits callers that already have
// them. That overload checks the login again, which also covers a logout while the load was
// running.
QCoro::Task<Result<std::shared_ptr<E2eeDriver>>> E2eeDriver::start(std::shared_ptr<Client> client, FirstUpload upload) {
    auto loading = load_records(client);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    auto starting = start(std::move(client), upload, std::move(*loaded));
    co_return co_await std::move(starting);
}

// The order matters: build the machine, register it with the client, track the members of known
// rooms, save, and only then upload. A failed load, creation or save ends the start with an error,
// but a failed upload does not.
QCoro::Task<Result<std::shared_ptr<E2eeDriver>>> E2eeDriver::start(std::shared_ptr<Client> client, FirstUpload upload,
                                                                   std::vector<store::CryptoRecord> loaded) {
    auto user = client->user_id();
    auto device = client->device_id();
    if (!user || !device || !client->store_executor())
        co_return fail(ErrorKind::InvalidState, "start encryption: not logged in");
    std::unique_ptr<crypto::CryptoMachine> machine;
    // The "account" record decides between the two paths. With it, the machine is rebuilt from the
    // records; without it, a new account is created and the other records are not read.
    bool has_account = std::any_of(loaded.begin(), loaded.end(), [](const auto& r) { return r.kind == "account"; });
    if (has_account) {
        std::vector<crypto::CryptoRecord> records;
        records.reserve(loaded.size());
        for (auto& r : loaded) records.push_back({std::move(r.kind), std::move(r.id), std::move(r.value)});
        auto m = crypto::CryptoMachine::load(user->str(), device->str(), records, client->clock());
        if (!m) co_return std::unexpected(m.error().context("load encryption state"));
        machine = std::move(*m);
    } else {
        auto m = crypto::CryptoMachine::create(user->str(), device->str(), client->clock());
        if (!m) co_return std::unexpected(m.error().context("create device keys"));
        machine = std::move(*m);
    }
    // The methods call shared_from_this(), so a shared_ptr must own the driver before the first of
    // them runs.
    std::shared_ptr<E2eeDriver> driver(new E2eeDriver(client, std::move(machine)));
    std::weak_ptr<E2eeDriver> weak = driver;
    client->set_e2ee(driver);
    // The handler is stored in the client and holds the driver weakly, so it does not extend the
    // driver's life. Once the driver is gone it reports success, and sync can go on without
    // encryption work.
    client->set_crypto_handler([weak](const SyncCryptoInput& input) -> QCoro::Task<kivo::Result<void>> {
        auto self = weak.lock();
        if (!self) co_return kivo::Result<void>{};
        co_return co_await self->handle_sync(input);
    });
    // The driver owns this callback and the callback refers back weakly. A strong reference here
    // would form a cycle and the driver would never be freed.
    driver->rooms_observer_ = std::make_shared<std::function<void(const std::vector<std::string>&)>>(
        [weak](const std::vector<std::string>& changed) {
            if (auto self = weak.lock()) self->track_room_members(changed);
        });
    client->add_rooms_observer(driver->rooms_observer_);
    // The observer covers later changes. Rooms the client already has are tracked here once, so
    // that their members' devices can be queried before the first message.
    std::vector<std::string> known;
    for (const auto& room : client->rooms()) known.push_back(room->room_id());
    driver->track_room_members(known);
    // Latest events restored from the store were made before there was anything to decrypt them.
    // Nothing else in a room's snapshot waits for a key, so only those rooms are worked out again.
    for (const auto& room : client->rooms())
        if (waits_for_decryption(room->info()->latest_event)) room->refresh_after_room_keys();
    // The new account is on disk before its keys are uploaded. A failed upload (offline at start)
    // is repeated, with the same keys, after the next sync response.
    auto stored = co_await driver->persist();
    if (!stored) co_return std::unexpected(stored.error());
    // Beside returns the driver without waiting for the server. The task starts at once when
    // called, and dropping the task object does not stop it.
    if (upload == FirstUpload::Beside) {
        auto uploading = upload_first(driver);
        (void)uploading;
        co_return driver;
    }
    auto first = co_await driver->process_outgoing();
    if (!first) logger()->warn("device keys not uploaded yet: {}", first.error().display());
    co_return driver;
}

// Writes the machine's pending changes to the store. They are taken in one step before the
// coroutine suspends, so changes made by another task during the write belong to a later call.
// With nothing to write, the executor is not used.
QCoro::Task<Result<void>> E2eeDriver::persist() {
    auto client = client_.lock();
    // Checked before take_changes(), so that no changes are taken from the machine when there is
    // nowhere to write them.
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    auto changes = machine_->take_changes();
    if (changes.empty()) co_return Result<void>{};
    // Held by a shared_ptr so that copies of the job share one list of records.
    auto records = std::make_shared<std::vector<store::CryptoRecord>>(to_store(std::move(changes)));
    std::weak_ptr<store::StateStore> weak_store = client->state_store();
    auto job = [weak_store, records]() -> Result<void> {
        auto state = weak_store.lock();
        if (!state) return fail(ErrorKind::Cancelled, "store closed");
        return store::CryptoStore::attached(*state).apply(*records);
    };
    auto saved = co_await client->store_executor()->run(std::move(job));
    if (!saved) co_return std::unexpected(saved.error().context("save encryption state"));
    co_return Result<void>{};
}

// Sends one request and tells the machine how it went, using the request's id. Callers must have
// saved the state the request depends on, because this method saves only after the answer.
QCoro::Task<Result<void>> E2eeDriver::send(crypto::OutgoingRequest request) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    using http::Endpoint;
    http::Request req;
    const char* what = "to-device";
    if (auto* up = std::get_if<crypto::KeysUpload>(&request.body)) {
        req = http::Request::post(Endpoint::client_v3({"keys", "upload"}), up->body);
        what = "keys upload";
    } else if (auto* q = std::get_if<crypto::KeysQuery>(&request.body)) {
        req = http::Request::post(Endpoint::client_v3({"keys", "query"}), q->body);
        what = "keys query";
    } else if (auto* c = std::get_if<crypto::KeysClaim>(&request.body)) {
        req = http::Request::post(Endpoint::client_v3({"keys", "claim"}), c->body);
        what = "keys claim";
    } else {
        // The last alternative is assumed, not tested: a new kind of request without its own
        // branch above would make std::get throw.
        auto& td = std::get<crypto::ToDevice>(request.body);
        // The transaction id is part of the path, which is how the server recognises a repeat.
        // Type m.room.encrypted with id t1 becomes a PUT to sendToDevice/m.room.encrypted/t1.
        req = http::Request::put(Endpoint::client_v3({"sendToDevice", td.event_type, td.txn_id}),
                                 json{{"messages", td.messages}});
    }
    // Every one of these is idempotent: same keys, same transaction id.
    http::Request ready = std::move(req).mark_sensitive().with_retry(http::RetryPolicy::idempotent());
    auto answer = co_await client->http().send_json(std::move(ready));
    if (!answer) {
        machine_->mark_request_as_failed(request.id);
        logger()->warn("{} failed: {}", what, answer.error().display());
        co_return std::unexpected(answer.error().context(what));
    }
    // An answer the machine refuses is logged but does not make the call fail: the returned result
    // covers the request and the save. Changes made by the answer, such as sessions from a claim,
    // are stored by the persist() below.
    auto marked = machine_->mark_request_as_sent(request.id, *answer);
    if (!marked) logger()->warn("{} answer refused: {}", what, marked.error().display());
    co_return co_await persist();
}

// Sends what the machine has waiting, in rounds, because an answer can lead to new requests. One
// failure does not stop the rest of its round, but no further round follows. If the second of
// three requests fails, the third is still sent and the second's error is returned.
QCoro::Task<Result<void>> E2eeDriver::process_outgoing() {
    // Keeps the driver alive while suspended, even if the caller has dropped the task, as
    // handle_sync() does.
    auto self = shared_from_this();
    Result<void> outcome;
    // The limit stops a machine that keeps producing requests from holding this loop forever.
    // Whatever is left after eight rounds waits for the next call.
    for (int round = 0; round < 8; ++round) {
        auto requests = machine_->outgoing_requests();
        if (requests.empty()) break;
        auto saved = co_await persist();
        if (!saved) {
            // These requests were already handed out but will not be sent, so the machine is told
            // they failed.
            for (const auto& r : requests) machine_->mark_request_as_failed(r.id);
            co_return saved;
        }
        for (auto& r : requests) {
            auto sent = co_await send(std::move(r));
            // Keeps the first error; later ones in the same round appear only in the log.
            if (!sent && outcome) outcome = sent;
        }
        if (!outcome) break;
    }
    co_return outcome;
}

// Brings the device lists of these users up to date before keys are shared with them or a sender
// is checked. Running out of time also returns success, so a caller that needs certainty must ask
// has_outdated_users() again, as the cross-signing setup does.
QCoro::Task<Result<void>> E2eeDriver::update_devices(std::vector<std::string> users) {
    auto self = shared_from_this();
    machine_->update_tracked_users(users);
    // The deadline is looked at between attempts and does not interrupt a request, so a slow
    // answer can take the wait past ten seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
        auto sent = co_await process_outgoing();
        if (!sent) co_return sent;
        if (!machine_->has_outdated_users(users) || std::chrono::steady_clock::now() > deadline) break;
        // Another task's query for these users is still running.
        co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        // With nothing to send, process_outgoing() succeeds without looking at the client. This
        // check ends the wait at shutdown instead of letting it run to the deadline.
        auto client = client_.lock();
        if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    }
    co_return Result<void>{};
}

// Handles the encryption part of one sync response: the machine takes it in, the result is saved,
// listeners are told, and follow-up requests are started. An error before the save returns early,
// so nothing is announced that is not on disk.
QCoro::Task<Result<void>> E2eeDriver::handle_sync(SyncCryptoInput input) {
    auto self = shared_from_this();
    crypto::SyncInput in;
    in.to_device = std::move(input.to_device);
    in.changed_users = std::move(input.changed_users);
    in.left_users = std::move(input.left_users);
    in.one_time_key_counts = std::move(input.one_time_key_counts);
    in.unused_fallback_key_types = std::move(input.unused_fallback_key_types);
    auto result = machine_->receive_sync_changes(in);
    if (!result) co_return std::unexpected(result.error());
    // A to-device message that could not be used is logged and dropped. It does not fail the sync
    // step, so one bad message cannot hold up the others.
    for (const auto& f : result->failures)
        logger()->info("dropped to-device {} from {}: {}", f.type, f.sender, f.reason);
    // Keys received must be on disk before the sync token that acknowledges them.
    auto saved = co_await persist();
    if (!saved) co_return saved;
    // Comes after the save, because listeners may act on the keys at once, for instance by
    // decrypting again.
    if (!result->new_room_keys.empty()) announce_room_keys(result->new_room_keys);
    if (on_to_device_ && !result->to_device_events.empty()) on_to_device_(result->to_device_events);
    // Sending is not part of the sync step: it runs on its own (the task keeps the driver alive)
    // and whatever fails is asked for again after the next response.
    process_outgoing();
    co_return Result<void>{};
}

// Encrypts an event for the given members: refresh their devices, open missing sessions, share the
// room key, then encrypt. A failure at any step returns an error and no ciphertext. The caller
// sends the returned content itself.
QCoro::Task<Result<json>> E2eeDriver::encrypt_room_event(std::string room_id, std::vector<std::string> members,
                                                         crypto::EncryptionSettings settings, std::string type,
                                                         json content) {
    auto self = shared_from_this();
    auto queried = co_await update_devices(members);
    if (!queried) co_return std::unexpected(queried.error().context("encrypt"));
    // Nothing is claimed when the members' devices all have a session. Otherwise the claim has to
    // be answered before share_room_key(), which needs those sessions to encrypt the key for each
    // device.
    if (auto claim = machine_->get_missing_sessions(members)) {
        auto saved = co_await persist();
        if (!saved) co_return std::unexpected(saved.error());
        auto claimed = co_await send(std::move(*claim));
        if (!claimed) co_return std::unexpected(claimed.error().context("encrypt"));
    }
    // Remembered to notice whether sharing starts a new session. Going from S1 to S2, or from none
    // to S1, is announced below; staying on S1 is not.
    auto before = machine_->outbound_session_id(room_id);
    auto shares = machine_->share_room_key(room_id, members, settings);
    if (!shares) co_return std::unexpected(shares.error().context("share room key"));
    // Sessions and the room key are stored before the messages that use them are sent.
    auto saved = co_await persist();
    if (!saved) co_return std::unexpected(saved.error());
    // A session of our own is a new room key too (the key backup wants it).
    if (auto now = machine_->outbound_session_id(room_id); now && now != before) announce_room_keys({{room_id, *now}});
    // The event is encrypted after the key messages have been accepted by the server. The first
    // one that fails ends the call.
    for (auto& r : *shares) {
        auto sent = co_await send(std::move(r));
        if (!sent) co_return std::unexpected(sent.error().context("share room key"));
    }
    auto encrypted = machine_->encrypt_room_event(room_id, type, content);
    if (!encrypted) co_return std::unexpected(encrypted.error());
    // Encrypting moves the session on to its next message index. That is saved before the caller
    // gets the ciphertext, so a restart does not use the same index twice.
    auto stored = co_await persist();
    if (!stored) co_return std::unexpected(stored.error());
    co_return *encrypted;
}

// Decrypts one event, with at most one more attempt after asking the server for the sender's
// devices. Other errors are returned without a query.
QCoro::Task<Result<crypto::DecryptedRoomEvent>> E2eeDriver::decrypt_room_event(std::string room_id, json event) {
    auto self = shared_from_this();
    auto decrypted = machine_->decrypt_room_event(room_id, event);
    // A sender whose devices we do not know yet (or not lately): ask the server, then try again.
    auto sender = get_string(event, "sender");
    if (!decrypted && crypto_error_of(decrypted.error()) == CryptoError::UnknownSenderDevice && sender) {
        std::vector<std::string> who{*sender};
        // A query helps only if no devices are known or the list is out of date. If a current list
        // lacks the device, asking again would bring the same answer.
        bool unknown = machine_->user_devices(*sender).empty() || machine_->has_outdated_users(who);
        if (unknown) {
            auto queried = co_await update_devices(who);
            if (queried) decrypted = machine_->decrypt_room_event(room_id, event);
        }
    }
    if (!decrypted) {
        // The event and its result are passed as spans of length one. Any failure can be passed,
        // because report_missing() picks out the unknown sessions itself.
        report_missing(room_id, std::span<const json>(&event, 1),
                       std::span<const Result<crypto::DecryptedRoomEvent>>(&decrypted, 1));
        co_return std::unexpected(decrypted.error());
    }
    // Decryption can change the machine too, for example by recording the message index used to
    // detect replays.
    auto saved = co_await persist();
    if (!saved) co_return std::unexpected(saved.error());
    co_return std::move(*decrypted);
}

// Tells the missing-key callback which sessions could not be found. results[i] must belong to
// events[i]. Events without a session id are skipped and a missing sender key becomes an empty
// string. Repeats stay in: three events from one session give three entries.
void E2eeDriver::report_missing(const std::string& room_id, std::span<const json> events,
                                std::span<const Result<crypto::DecryptedRoomEvent>> results) {
    if (!on_missing_keys_) return;
    std::vector<MissingRoomKey> missing;
    for (std::size_t i = 0; i < results.size() && i < events.size(); ++i) {
        if (results[i] || crypto_error_of(results[i].error()) != CryptoError::UnknownSession) continue;
        const json* content = get_object(events[i], "content");
        auto session = content ? get_string(*content, "session_id") : std::nullopt;
        auto sender_key = content ? get_string(*content, "sender_key") : std::nullopt;
        if (session) missing.push_back({room_id, *session, sender_key.value_or("")});
    }
    if (!missing.empty()) on_missing_keys_(missing);
}

namespace {

// The body is taken by value, so the auth object goes into a copy and the caller can send the same
// keys again. Unlike the signature upload, no retry policy is set.
QCoro::Task<Result<json>> upload_device_signing(std::shared_ptr<Client> client, json body, std::optional<json> auth) {
    if (auth) body["auth"] = std::move(*auth);
    http::Request request = http::Request::post(http::Endpoint::client_v3({"keys", "device_signing", "upload"}),
                                                std::move(body))
                                .mark_sensitive();
    co_return co_await client->http().send_json(std::move(request));
}

}  // namespace

// Creates and publishes cross-signing keys unless the account already has them, so repeated calls
// are harmless once they are published. Keys are saved, then uploaded, then the device's signature
// follows, and last the own device list is read again.
QCoro::Task<Result<void>> E2eeDriver::bootstrap_cross_signing_if_needed(std::optional<AuthData> auth) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::vector<std::string> me{machine_->user_id()};
    auto queried = co_await update_devices(me);
    if (!queried) co_return std::unexpected(queried.error().context("cross-signing"));
    // update_devices() also succeeds when its time runs out. Going on with an outdated list could
    // create new keys in place of ones already published.
    if (machine_->has_outdated_users(me))
        co_return fail(ErrorKind::InvalidState, "cross-signing: own keys not known yet");
    if (machine_->own_cross_signing_published()) co_return Result<void>{};

    auto upload = machine_->bootstrap_cross_signing();
    if (!upload) co_return std::unexpected(upload.error().context("cross-signing"));
    // The new private keys must be on disk before the public ones are on the server; otherwise a
    // crash would leave published keys that nobody can sign with.
    auto saved = co_await persist();
    if (!saved) co_return std::unexpected(saved.error());
    // A password stage needs the session the server opens with its first answer (a 401 with the
    // flows), so the password goes only into the second request.
    const auth::Password* password = auth ? std::get_if<auth::Password>(&*auth) : nullptr;
    const bool needs_session = password && !password->session;
    std::optional<json> first_auth;
    // A dummy or fallback stage, or a password that already has a session, goes into the first
    // request. A password without one makes that request go out with no auth.
    if (auth && !needs_session) first_auth = auth_json(*auth);
    auto uploaded = co_await upload_device_signing(client, upload->device_signing, std::move(first_auth));
    // If the first request was accepted, no password is sent at all. After a refusal, it is sent
    // only if the error carries a session and a password flow can be picked; otherwise the first
    // error is returned.
    if (!uploaded && needs_session) {
        const UiaInfo* uia = uia_of(uploaded.error());
        if (uia && uia->session && uia->pick_flow({"m.login.password"})) {
            auth::Password with_session = *password;
            with_session.session = uia->session;
            uploaded = co_await upload_device_signing(client, upload->device_signing, auth_json(with_session));
        }
    }
    if (!uploaded) co_return std::unexpected(uploaded.error().context("upload cross-signing keys"));
    // Signatures go up after the keys, so the server already knows the cross-signing keys they
    // refer to.
    http::Request sig_req = http::Request::post(http::Endpoint::client_v3({"keys", "signatures", "upload"}),
                                                upload->signatures)
                                .mark_sensitive()
                                .with_retry(http::RetryPolicy::idempotent());
    auto signed_up = co_await client->http().send_json(std::move(sig_req));
    if (!signed_up) co_return std::unexpected(signed_up.error().context("upload device signature"));
    // Our own keys changed: read them back so the device shows as cross-signed.
    crypto::SyncInput changed;
    // Reports our own user as changed, as a sync response would. Without this the list could still
    // count as current and update_devices() would have no reason to query.
    changed.changed_users = me;
    (void)machine_->receive_sync_changes(changed);
    co_return co_await update_devices(me);
}

// Decrypts a batch without suspending and returns a result for each event at once. Events from
// unknown devices come back as errors; their senders are queried in the background, and
// announce_room_keys() then signals that another attempt is worthwhile.
std::vector<Result<crypto::DecryptedRoomEvent>> E2eeDriver::decrypt_room_events_now(const std::string& room_id,
                                                                                    std::span<const json> events) {
    // Below a page the threads cost more than they save.
    unsigned workers = events.size() >= 64 ? std::clamp(std::thread::hardware_concurrency(), 1u, 4u) : 1u;
    // 63 events use one worker; 64 events on 16 hardware threads use four. hardware_concurrency()
    // may return 0, which the clamp raises to one.
    auto out = machine_->decrypt_room_events(room_id, events, workers);
    std::vector<std::string> unknown;
    std::vector<crypto::RoomKeyInfo> keys;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] || crypto_error_of(out[i].error()) != CryptoError::UnknownSenderDevice) continue;
        auto sender = get_string(events[i], "sender");
        const json* content = get_object(events[i], "content");
        auto session = content ? get_string(*content, "session_id") : std::nullopt;
        if (!sender || !session) continue;
        // A sender is queried once however many events it has here, and not at all while an
        // earlier query is running. Five events from one new sender give one name but five key
        // entries.
        if (!querying_senders_.count(*sender) && std::find(unknown.begin(), unknown.end(), *sender) == unknown.end())
            unknown.push_back(*sender);
        keys.push_back({room_id, *session});
    }
    report_missing(room_id, events, out);
    if (!unknown.empty()) {
        // Must come before the retry starts. That task runs at once and, if no list is outdated,
        // removes the names before control returns here.
        for (const auto& u : unknown) querying_senders_.insert(u);
        retry_unknown_senders(std::move(unknown), std::move(keys));
    }
    // The recorded indexes go to disk on their own; a crash before that can only forget them.
    auto self = shared_from_this();
    // The driver is a parameter, not a capture: parameters are copied into the coroutine frame,
    // while captures would die with this temporary lambda at the first suspension.
    [](std::shared_ptr<E2eeDriver> d) -> QCoro::Task<void> {
        auto saved = co_await d->persist();
        if (!saved) logger()->warn("seen message indexes not saved: {}", saved.error().display());
    }(self);
    return out;
}

// Background half of decrypt_room_events_now(). It starts tracking the senders, queries those
// whose devices are unknown or outdated, then has the affected events tried again through an
// announcement.
QCoro::Task<void> E2eeDriver::retry_unknown_senders(std::vector<std::string> users,
                                                    std::vector<crypto::RoomKeyInfo> keys) {
    auto self = shared_from_this();
    for (const auto& u : users) machine_->update_tracked_users(std::vector<std::string>{u});
    std::vector<std::string> outdated;
    for (const auto& u : users)
        if (machine_->user_devices(u).empty() || machine_->has_outdated_users(std::vector<std::string>{u}))
            outdated.push_back(u);
    if (!outdated.empty()) {
        crypto::SyncInput changed;
        // Marks these users as changed, so that the next call has something to query.
        changed.changed_users = outdated;
        (void)machine_->receive_sync_changes(changed);
        auto queried = co_await update_devices(outdated);
        if (!queried) logger()->info("sender devices not queried: {}", queried.error().display());
    }
    // Also done after a failed query, so that a later batch may ask about these senders again.
    for (const auto& u : users) querying_senders_.erase(u);
    // If nobody needed a query, nothing new was learned. An announcement would only repeat the
    // same failed decryption and lead back here.
    if (!outdated.empty()) announce_room_keys(keys);
}

// Tells the callback, the rooms and the listeners, in that order, that events of these sessions
// may now be readable. The keys need not be new: retry_unknown_senders() passes sessions whose
// sender has just been looked up.
void E2eeDriver::announce_room_keys(const std::vector<crypto::RoomKeyInfo>& keys) {
    if (on_room_keys_) on_room_keys_(keys);
    // The room list shows latest events: those rooms are made again.
    if (auto client = client_.lock()) {
        // A set, so each room is refreshed once: five keys from two rooms cause two refreshes. Ids
        // that do not parse and rooms the client does not have are skipped.
        std::set<std::string> rooms;
        for (const auto& k : keys) rooms.insert(k.room_id);
        for (const auto& id : rooms)
            if (auto rid = RoomId::parse(id))
                if (auto room = client->get_room(*rid)) room->refresh_after_room_keys();
    }
    // The calls go through a copy, because a listener may register another one and so change the
    // original list during the loop. lock() keeps each function alive while it runs.
    auto listeners = room_key_listeners_;
    std::erase_if(room_key_listeners_, [](const auto& w) { return w.expired(); });
    for (const auto& w : listeners)
        if (auto fn = w.lock()) (*fn)(keys);
}

// The caller must keep the returned pointer, as the driver holds only a weak one. Dropping it ends
// the subscription, and the dead entry is removed at the next announcement.
std::shared_ptr<E2eeDriver::RoomKeysListener> E2eeDriver::listen_room_keys(RoomKeysListener fn) {
    auto holder = std::make_shared<RoomKeysListener>(std::move(fn));
    room_key_listeners_.push_back(holder);
    return holder;
}

// Turns a decryption error into the cause to show for the event. An error that carries no crypto
// code counts as Other and so becomes Malformed.
UnableToDecrypt E2eeDriver::unable_to_decrypt(const json& event, const Error& error) const {
    UnableToDecrypt u;
    switch (crypto_error_of(error).value_or(CryptoError::Other)) {
        case CryptoError::UnknownSession: u.cause = UtdCause::MissingRoomKey; break;
        case CryptoError::UnknownMessageIndex: u.cause = UtdCause::UnknownMessageIndex; break;
        case CryptoError::SenderDeviceNotCrossSigned: u.cause = UtdCause::SenderDeviceNotCrossSigned; break;
        case CryptoError::UnknownSenderDevice: u.cause = UtdCause::UnknownSenderDevice; break;
        case CryptoError::Replay: u.cause = UtdCause::Replay; break;
        // The sender refused to share this key. The code it gave is looked up by session id and is
        // empty if none is recorded.
        case CryptoError::Withheld: {
            u.cause = UtdCause::Withheld;
            const json* content = get_object(event, "content");
            if (auto session = content ? get_string(*content, "session_id") : std::nullopt)
                u.withheld_code = machine_->withheld_code(*session).value_or("");
            break;
        }
        default: u.cause = UtdCause::Malformed; break;
    }
    return u;
}

// Saves imported keys before announcing them, and announces nothing if none were added. The result
// counts additions, not input: 100 keys of which 30 are added give 30.
QCoro::Task<Result<std::size_t>> E2eeDriver::import_backed_up_keys(std::vector<crypto::BackedUpRoomKey> keys) {
    auto self = shared_from_this();
    auto added = machine_->import_backed_up_keys(keys);
    auto saved = co_await persist();
    if (!saved) co_return std::unexpected(saved.error());
    if (!added.empty()) announce_room_keys(added);
    co_return added.size();
}

// Encrypts a message for one device, opening a session first if needed. The queue is then sent as
// a whole, so the returned error can come from another waiting request. process_outgoing() saves
// before it sends, which covers the queued message as well.
QCoro::Task<Result<void>> E2eeDriver::send_encrypted_to_device(std::string user_id, std::string device_id,
                                                               std::string type, json content) {
    auto self = shared_from_this();
    std::vector<std::string> who{user_id};
    auto queried = co_await update_devices(who);
    if (!queried) co_return queried;
    if (auto claim = machine_->get_missing_sessions(who)) {
        auto saved = co_await persist();
        if (!saved) co_return saved;
        auto claimed = co_await send(std::move(*claim));
        if (!claimed) co_return claimed;
    }
    auto queued = machine_->queue_encrypted_to_device(user_id, device_id, type, content);
    if (!queued) co_return queued;
    co_return co_await process_outgoing();
}

// Lists who should get the room's key: joined members, and invited ones unless history visibility
// is "joined". With A joined, B invited and C gone, "shared" gives A and B, while "joined" gives
// A. The list is empty if the room is unknown, unencrypted or not joined by us.
std::vector<std::string> E2eeDriver::room_key_recipients(const std::string& room_id) const {
    std::vector<std::string> out;
    auto client = client_.lock();
    auto id = RoomId::parse(room_id);
    if (!client || !id) return out;
    auto room = client->get_room(*id);
    if (!room || !room->info() || !room->info()->is_encrypted() || room->state() != RoomState::Joined) return out;
    const auto& state = room->data().state;
    bool invited_too = true;
    // Without this state, or without a value in it, invited members stay included.
    if (const json* hv = room->data().state_content("m.room.history_visibility"))
        invited_too = get_string(*hv, "history_visibility") != "joined";
    auto members = state.find("m.room.member");
    if (members == state.end()) return out;
    for (const auto& [user, event] : members->second) {
        const json* content = get_object(event, "content");
        auto membership = content ? get_string(*content, "membership") : std::nullopt;
        if (membership == "join" || (invited_too && membership == "invite")) out.push_back(user);
    }
    return out;
}

// Users sharing several rooms appear more than once in the list: rooms of three and two members
// give five entries, even if one person is in both.
void E2eeDriver::track_room_members(const std::vector<std::string>& room_ids) {
    std::vector<std::string> users;
    for (const auto& id : room_ids) {
        auto members = room_key_recipients(id);
        users.insert(users.end(), members.begin(), members.end());
    }
    if (!users.empty()) machine_->update_tracked_users(users);
}

// Derives the key sharing settings from the room's state. An unknown room gives default settings,
// missing visibility counts as "shared", and a missing encryption event is read as an empty
// object.
crypto::EncryptionSettings E2eeDriver::room_settings(const std::string& room_id) const {
    auto client = client_.lock();
    auto id = RoomId::parse(room_id);
    auto room = client && id ? client->get_room(*id) : nullptr;
    if (!room) return {};
    std::string visibility = "shared";
    if (const json* hv = room->data().state_content("m.room.history_visibility"))
        visibility = get_string(*hv, "history_visibility").value_or("shared");
    const json* enc = room->data().state_content("m.room.encryption");
    return crypto::EncryptionSettings::from_state(enc ? *enc : json::object(), visibility);
}

}  // namespace mx
