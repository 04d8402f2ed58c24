#include "session/services.h"

#include <mutex>
#include <optional>

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/sync_service.h"
#include "matrix/client/verification_service.h"
#include "search/index.h"
#include "search/write_queue.h"

namespace kivo::session {

namespace {

std::int64_t wall_clock_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return ms.count() < 0 ? 0 : ms.count();
}

// Publishes whether the sync service runs, until the service is gone or the session ends.
QCoro::Task<void> forward_sync_running(kivo::WatchSubscription<mx::SyncServiceState> states,
                                       std::shared_ptr<StatusWatches> watches, std::shared_ptr<SessionScope> scope) {
    SessionScope::Running running(scope);
    while (auto state = co_await states.next()) {
        if (scope->cancelled()) break;
        watches->sync_running.set_if_changed(state->kind == mx::SyncServiceStateKind::Running);
    }
}

// Publishes whether this device is verified. The library knows that only once our own keys were
// queried: that is done when the sync service starts (again at its next start after a failed
// query). From then on the library's state is followed; recovery, verification flows and received
// secrets renew it, so a verification from another device shows without a restart.
QCoro::Task<void> forward_device_verified(std::weak_ptr<mx::Recovery> weak,
                                          kivo::WatchSubscription<mx::SyncServiceState> sync_states,
                                          std::shared_ptr<StatusWatches> watches, std::shared_ptr<SessionScope> scope) {
    SessionScope::Running running(scope);
    auto publish = [&watches](mx::crypto::OwnVerificationState state) {
        watches->device_verified.set_if_changed(state == mx::crypto::OwnVerificationState::Verified);
    };
    bool known = false;
    bool was_running = false;
    while (!known) {
        auto state = co_await sync_states.next();
        if (!state || scope->cancelled()) co_return;
        const bool now_running = state->kind == mx::SyncServiceStateKind::Running;
        const bool started = now_running && !was_running;
        was_running = now_running;
        if (!started) continue;
        auto recovery = weak.lock();
        if (!recovery) co_return;
        auto asking = recovery->own_verification_state();
        auto asked = co_await std::move(asking);
        if (scope->cancelled()) co_return;
        known = asked.has_value();
        publish(recovery->own_state().get());
    }
    kivo::WatchSubscription<mx::crypto::OwnVerificationState> states;
    if (auto recovery = weak.lock()) states = recovery->own_state().subscribe();
    // Ends when the session lets go of its recovery.
    while (auto state = co_await states.next()) {
        if (scope->cancelled()) break;
        publish(*state);
    }
}

}  // namespace

QCoro::Task<Result<SessionEncryption>> start_encryption(std::shared_ptr<mx::Client> client,
                                                        std::optional<mx::AuthData> cross_signing_auth,
                                                        ServerWait wait) {
    SessionEncryption out;
    // One read of the crypto records for the driver and the recovery: each used to read them all.
    auto reading = mx::E2eeDriver::load_records(client);
    auto records = co_await std::move(reading);
    if (!records) co_return fail(std::move(records.error()));
    auto recovery_records = mx::Recovery::take_own_records(*records);
    auto starting = mx::E2eeDriver::start(
        client, wait == ServerWait::Beside ? mx::E2eeDriver::FirstUpload::Beside : mx::E2eeDriver::FirstUpload::Await,
        std::move(*records));
    auto driver = co_await std::move(starting);
    if (!driver) co_return fail(std::move(driver.error()));
    out.e2ee = std::move(*driver);
    const bool bootstrap = cross_signing_auth.has_value();
    if (bootstrap) {
        // Before recovery starts: it reads the new cross-signing keys from the store, and so trusts
        // them and shows this device verified. Peers that share room keys only with cross-signed
        // devices then share with it.
        auto bootstrapping = out.e2ee->bootstrap_cross_signing_if_needed(std::move(cross_signing_auth));
        auto bootstrapped = co_await std::move(bootstrapping);
        if (!bootstrapped)
            log::get("kivo::session")->warn("перекрёстная подпись не настроена: {}", bootstrapped.error().display());
    }
    // After a bootstrap the records read above may lack the keys it made: recovery reads them again.
    auto loading = bootstrap ? mx::Recovery::start(client, out.e2ee)
                             : mx::Recovery::start(client, out.e2ee, std::move(recovery_records));
    auto recovery = co_await std::move(loading);
    if (!recovery) co_return fail(std::move(recovery.error()));
    out.recovery = std::move(*recovery);
    if (bootstrap && out.recovery->holds_cross_signing_keys()) {
        // The keys were made just now (a sign-in starts on an empty store): without key storage
        // they and every room key would be gone with this device's store.
        auto asking = out.recovery->state();
        auto state = co_await std::move(asking);
        if (state && *state == mx::RecoveryState::Disabled) {
            auto enabling = out.recovery->enable_recovery();
            auto key = co_await std::move(enabling);
            if (!key) log::get("kivo::session")->warn("хранилище ключей не настроено: {}", key.error().display());
        } else if (!state) {
            log::get("kivo::session")->warn("хранилище ключей не проверено: {}", state.error().display());
        }
    }
    // Made now, or at an earlier start and not yet kept by the person: shown until they say so.
    if (const auto& kept = out.recovery->new_recovery_key()) out.new_recovery_key = *kept;
    out.verification = mx::VerificationService::start(client, out.e2ee, out.recovery);
    co_return out;
}

void StatusWatches::raise_index_revision() {
    std::lock_guard lock(revision_mutex_);
    index_revision.set(index_revision.get() + 1);
}

std::shared_ptr<StatusWatches> create_status_watches(bool index_history) {
    auto watches = std::make_shared<StatusWatches>();
    watches->index_history.store(index_history);
    return watches;
}

QCoro::Task<void> stop_sync_service(std::shared_ptr<mx::SyncService> sync_service) {
    if (sync_service) co_await sync_service->stop();
}

namespace {

// Its own coroutine with its parameters in the frame: a coroutine lambda's captures live in the
// lambda object, which is gone before the stop has finished.
QCoro::Task<void> release_session(std::shared_ptr<mx::SyncService> sync, std::shared_ptr<mx::Client> client,
                                  std::shared_ptr<search::SearchIndex> index,
                                  std::shared_ptr<search::IndexWriter> writer, SessionEncryption encryption) {
    auto stopping = stop_sync_service(sync);
    co_await std::move(stopping);
    sync.reset();
    // Requests still waiting for the server (a key upload that began beside the start) end now,
    // and let go of the client.
    if (client) {
        auto closing = client->shutdown();
        co_await std::move(closing);
    }
    writer.reset();
    index.reset();
    encryption = {};
    client.reset();
}

}  // namespace

ActiveSession::~ActiveSession() {
    if (scope) scope->cancel();
    if (!client && !sync_service) return;
    // The client and everything it owns belong to the client thread: they are stopped and
    // released there.
    auto release = [sync = std::move(sync_service), client = std::move(client), index = std::move(search_index),
                    encryption = std::move(encryption), writer = std::move(index_writer)]() mutable {
        return release_session(std::move(sync), std::move(client), std::move(index), std::move(writer),
                               std::move(encryption));
    };
    handle.spawn_detached(std::move(release));
}

QCoro::Task<Result<std::shared_ptr<ActiveSession>>> start_services(Runtime handle, std::filesystem::path data_dir,
                                                                   std::filesystem::path store_folder,
                                                                   std::shared_ptr<mx::Client> client,
                                                                   SessionOptions options, SessionEncryption encryption,
                                                                   ServerWait wait) {
    auto session = std::make_shared<ActiveSession>();
    session->handle = handle;
    session->data_dir = std::move(data_dir);
    session->store_folder = store_folder;
    session->scope = std::make_shared<SessionScope>();
    if (auto id = client->user_id()) session->user_id = id->str();
    session->client = client;
    // The index (its key from the keyring, its database) opens on the pool while the encryption
    // and the sync start.
    auto folder = store_folder / "search";
    auto open = [folder] { return search::open_search_index(folder); };
    std::optional<QCoro::Task<Result<std::shared_ptr<search::SearchIndex>>>> opening;
    try {
        opening.emplace(handle.spawn_blocking(std::move(open)));
    } catch (const std::exception&) {
        opening.reset();
    }
    if (!encryption.e2ee) {
        auto starting_encryption = start_encryption(client, std::nullopt, wait);
        auto started = co_await std::move(starting_encryption);
        if (!started) co_return fail(std::move(started.error()));
        encryption = std::move(*started);
    }
    session->encryption = std::move(encryption);
    session->sync_service = mx::SyncService::build(client);
    // A failed start shows as the service's error state, which the sync watcher answers.
    if (wait == ServerWait::Beside) {
        session->start_ms = wall_clock_ms();
        // The service keeps itself alive while it starts; a stop cancels its first request.
        auto starting = session->sync_service->start();
        (void)starting;
    } else {
        auto starting = session->sync_service->start();
        (void)co_await std::move(starting);
        session->start_ms = wall_clock_ms();
    }

    std::optional<Result<std::shared_ptr<search::SearchIndex>>> opened;
    try {
        if (opening) opened = co_await std::move(*opening);
    } catch (const std::exception&) {
        opened.reset();
    }
    if (!opened) co_return fail("открытие индекса");
    if (*opened) {
        session->search_index = **opened;
        session->index_writer = search::IndexWriter::create(handle, session->search_index);
    } else log::get("kivo::search::index")->warn("поиск: индекс недоступен: {}", opened->error().display());

    session->watches = create_status_watches(options.index_history);
    auto forwarding = forward_sync_running(session->sync_service->state().subscribe(), session->watches,
                                           session->scope);
    (void)forwarding;
    auto verified = forward_device_verified(session->encryption.recovery, session->sync_service->state().subscribe(),
                                            session->watches, session->scope);
    (void)verified;
    if (options.start_crawler)
        options.start_crawler(CrawlerStart{handle, client, session->search_index, session->index_writer,
                                           session->watches, session->scope});
    session->started_at = std::chrono::steady_clock::now();
    co_return session;
}

void save_renewed_tokens(mx::Client& client, Runtime handle, std::filesystem::path data_dir, std::string homeserver,
                         std::string store, std::optional<mx::SecretString> passphrase, ProtectFn protect) {
    struct Writer {
        std::mutex mutex;
        std::uint64_t latest = 0;
    };
    auto writer = std::make_shared<Writer>();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    client.on_session_tokens_changed([=](const mx::Session& renewed) {
        StoredSession stored{homeserver, renewed, store, passphrase};
        const std::uint64_t mine = ++*counter;
        auto job = [writer, mine, data_dir, stored = std::move(stored), protect] {
            std::lock_guard lock(writer->mutex);
            // Two renewals in quick succession: only the newer tokens may end up on disk.
            if (mine < writer->latest) return;
            writer->latest = mine;
            if (auto saved = save_renewed_session(data_dir, stored, protect); !saved)
                log::get("kivo::backend")->error("новые ключи доступа не сохранились: {}", saved.error().display());
        };
        handle.spawn_blocking_detached(std::move(job));
    });
}

}  // namespace kivo::session
