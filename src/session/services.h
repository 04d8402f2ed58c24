#pragma once
// The running session: what restore and sign-in hand to the main view, the shared status cells and
// the background tasks that belong to one session.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "core/error.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "matrix/client/client_ops.h"
#include "matrix/http/http_client.h"
#include "search/records.h"
#include "session/stored_session.h"

namespace mx {
class Client;
class E2eeDriver;
class Recovery;
class SyncService;
class VerificationService;
}  // namespace mx
namespace kivo::search {
class SearchIndex;
class IndexWriter;
}  // namespace kivo::search

namespace kivo::session {

// One per session: sign-out cancels it, and every background task of the session checks it after
// each wait, so nothing the session started outlives the sign-out.
class SessionScope {
public:
    void cancel() { cancelled_.set_if_changed(true); }
    bool cancelled() const { return cancelled_.get(); }
    // Wakes on cancel(); for tasks that sleep.
    const Watch<bool>& cancelled_watch() const { return cancelled_; }

    // Held by a running task; running() counts them.
    class Running {
    public:
        explicit Running(std::shared_ptr<SessionScope> s) : scope_(std::move(s)) { ++scope_->running_; }
        Running(Running&& o) noexcept : scope_(std::move(o.scope_)) {}
        Running(const Running&) = delete;
        ~Running() {
            if (scope_) --scope_->running_;
        }

    private:
        std::shared_ptr<SessionScope> scope_;
    };
    int running() const { return running_.load(); }

private:
    Watch<bool> cancelled_{false};
    std::atomic<int> running_{0};
};

// One room of the room list, for the history crawler.
struct CrawlRoom {
    std::string room_id;
    std::optional<std::int64_t> last_activity;  // ms since the epoch
    bool operator==(const CrawlRoom&) const = default;
};

struct CrawlProgress {
    std::uint64_t rooms = 0;
    std::uint64_t complete_rooms = 0;
    bool backfilling = false;
    bool operator==(const CrawlProgress&) const = default;
};

struct StatusWatches {
    // Rooms of the room list without invitations, in list order; written by the main view.
    Watch<std::vector<CrawlRoom>> crawl_rooms{{}};
    // The room whose in-room search is open.
    Watch<std::optional<std::string>> search_room{std::nullopt};
    Watch<bool> sync_running{false};
    Watch<bool> device_verified{false};
    Watch<std::uint64_t> index_revision{0};
    Watch<CrawlProgress> crawl_progress{{}};
    // How far each room's history is indexed; written by the crawler, copied in and out under the lock.
    std::mutex crawl_states_mutex;
    std::map<std::string, search::CrawlState> crawl_states;
    std::atomic<std::uint64_t> index_generation{0};
    // A copy of the "index_history" preference.
    std::atomic<bool> index_history{true};
    // Set by an index reset, taken by the crawler.
    std::atomic<bool> index_reset_pending{false};

    // Adds one and wakes every search panel; safe from any thread.
    void raise_index_revision();

private:
    std::mutex revision_mutex_;
};

std::shared_ptr<StatusWatches> create_status_watches(bool index_history);

struct ActiveSession;

// What the history crawler gets when a session starts. The crawler sits above this layer, so the
// program hands in its launcher; start_services calls it once, after every status cell holds its
// starting value (the history-indexing preference included), so it never reads a default.
struct CrawlerStart {
    Runtime handle;
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<search::SearchIndex> search_index;  // null when the index could not be opened
    std::shared_ptr<search::IndexWriter> index_writer;  // null with the index
    std::shared_ptr<StatusWatches> watches;
    std::shared_ptr<SessionScope> scope;
};
using CrawlerLauncher = std::function<void(CrawlerStart)>;

// How sessions are started; the program uses the defaults, tests add a CA or a launcher.
struct SessionOptions {
    mx::http::RequestConfig request;
    ProtectFn protect = platform_protect();
    // The "index_history" preference, read on the UI thread before the session starts.
    bool index_history = true;
    CrawlerLauncher start_crawler;  // none: no crawler runs
};

// The library's encryption of one session: the driver that hooks into sync, recovery (which also
// keeps this device's verification state) and the verification flows.
struct SessionEncryption {
    std::shared_ptr<mx::E2eeDriver> e2ee;
    std::shared_ptr<mx::Recovery> recovery;
    std::shared_ptr<mx::VerificationService> verification;
    // The recovery key of the key storage a sign-in set up for a new account, while the person has
    // not said they kept it (the recovery keeps it sealed in the store until then): shown to them.
    std::optional<mx::SecretString> new_recovery_key;
};

// Whether a start waits for the server. Await: the first key upload and the first sync answer
// before the session is handed over (a sign-in, which has nothing cached to show). Beside: nothing
// waits for the network; they run beside the session (a restore, whose cached rooms show at once).
enum class ServerWait { Await, Beside };

// Loads (or creates) this device's encryption state. Call before the sync service starts, so the
// first sync's to-device messages reach the driver. With `cross_signing_auth` (a password sign-in),
// an account that has no cross-signing identity yet gets one, so this device starts cross-signed,
// and key storage with a key backup, so a later sign-in can recover it with the recovery key in
// `new_recovery_key`; either failing is only logged. A restore finds that key there too until it
// was kept. Client thread.
QCoro::Task<Result<SessionEncryption>> start_encryption(std::shared_ptr<mx::Client> client,
                                                        std::optional<mx::AuthData> cross_signing_auth = std::nullopt,
                                                        ServerWait wait = ServerWait::Await);

struct ActiveSession {
    Runtime handle;
    std::chrono::steady_clock::time_point started_at;
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SyncService> sync_service;
    std::shared_ptr<search::SearchIndex> search_index;  // null when the index could not be opened
    // Every write into the index goes through it, in order (live messages and the crawler).
    std::shared_ptr<search::IndexWriter> index_writer;
    std::shared_ptr<StatusWatches> watches;
    std::int64_t start_ms = 0;
    std::shared_ptr<SessionScope> scope;
    std::filesystem::path data_dir;
    std::filesystem::path store_folder;
    std::string user_id;  // the full Matrix user id
    SessionEncryption encryption;

    ActiveSession() = default;
    ActiveSession(const ActiveSession&) = delete;
    ActiveSession& operator=(const ActiveSession&) = delete;
    // Cancels the session's tasks and stops its sync service on the client thread, without waiting.
    ~ActiveSession();
};

// Starts the encryption (unless `encryption` already holds it) and the sync service, opens the
// search index in `store_folder`/search, creates the status cells and starts the session's
// background tasks. With `wait` Beside the sync's first answer is not waited for. Runs on the
// client thread.
QCoro::Task<Result<std::shared_ptr<ActiveSession>>> start_services(Runtime handle, std::filesystem::path data_dir,
                                                                   std::filesystem::path store_folder,
                                                                   std::shared_ptr<mx::Client> client,
                                                                   SessionOptions options,
                                                                   SessionEncryption encryption = {},
                                                                   ServerWait wait = ServerWait::Await);

// Rewrites "session.json" whenever the client renews its tokens (never with our own sign-in, which
// asks for no refresh token). Call on the client thread.
void save_renewed_tokens(mx::Client& client, Runtime handle, std::filesystem::path data_dir, std::string homeserver,
                         std::string store, std::optional<mx::SecretString> passphrase, ProtectFn protect);

// Asks the sync service to stop and waits for it.
QCoro::Task<void> stop_sync_service(std::shared_ptr<mx::SyncService> sync_service);

}  // namespace kivo::session
