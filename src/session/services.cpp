#include "session/services.h"

#include <mutex>

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/sync_service.h"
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

}  // namespace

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

ActiveSession::~ActiveSession() {
    if (scope) scope->cancel();
    if (!client && !sync_service) return;
    // The client and everything it owns belong to the client thread: they are stopped and
    // released there.
    auto release = [sync = std::move(sync_service), client = std::move(client), index = std::move(search_index),
                    writer = std::move(index_writer)]() mutable -> QCoro::Task<void> {
        auto stopping = stop_sync_service(sync);
        co_await std::move(stopping);
        sync.reset();
        writer.reset();
        index.reset();
        client.reset();
    };
    auto task = handle.spawn(std::move(release));
    (void)task;
}

QCoro::Task<Result<std::shared_ptr<ActiveSession>>> start_services(Runtime handle, std::filesystem::path data_dir,
                                                                   std::filesystem::path store_folder,
                                                                   std::shared_ptr<mx::Client> client,
                                                                   SessionOptions options) {
    auto session = std::make_shared<ActiveSession>();
    session->handle = handle;
    session->data_dir = std::move(data_dir);
    session->store_folder = store_folder;
    session->scope = std::make_shared<SessionScope>();
    if (auto id = client->user_id()) session->user_id = id->str();
    session->client = client;
    session->sync_service = mx::SyncService::build(client);
    // A failed start shows as the service's error state, which the sync watcher answers.
    auto starting = session->sync_service->start();
    (void)co_await std::move(starting);
    session->start_ms = wall_clock_ms();

    auto folder = store_folder / "search";
    auto open = [folder] { return search::open_search_index(folder); };
    std::optional<Result<std::shared_ptr<search::SearchIndex>>> opened;
    try {
        auto task = handle.spawn_blocking(std::move(open));
        opened = co_await std::move(task);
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
    // This device's verification state comes with the encryption layer; until then
    // `device_verified` stays off.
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
            if (auto saved = save_stored_session(data_dir, stored, protect); !saved)
                log::get("kivo::backend")->error("новые ключи доступа не сохранились: {}", saved.error().display());
        };
        auto task = handle.spawn_blocking(std::move(job));
        (void)task;
    });
}

}  // namespace kivo::session
