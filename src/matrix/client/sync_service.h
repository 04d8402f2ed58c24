#pragma once
// Keeps the client in step with the homeserver: a /sync long-poll loop with a small state machine.
#include <chrono>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <optional>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/watch.h"
#include "matrix/client/client_thread.h"
#include "matrix/http/http_client.h"

namespace mx {

class Client;
class RoomListService;

enum class SyncServiceStateKind { Idle, Running, Offline, Error, Terminated };

struct SyncServiceState {
    SyncServiceStateKind kind = SyncServiceStateKind::Idle;
    std::optional<kivo::Error> error;  // set in Error

    bool operator==(const SyncServiceState& o) const {
        return kind == o.kind && error.has_value() == o.error.has_value() &&
               (!error || error->display() == o.error->display());
    }
};

struct SyncServiceOptions {
    std::chrono::milliseconds long_poll_timeout{30000};
    std::chrono::milliseconds offline_retry_first{1000};
    std::chrono::milliseconds offline_retry_max{30000};
    std::chrono::milliseconds server_error_retry{1000};  // after a 5xx or a malformed answer
};

class SyncService : public std::enable_shared_from_this<SyncService> {
public:
    static std::shared_ptr<SyncService> build(std::shared_ptr<Client> client, SyncServiceOptions options = {});
    SyncService(std::shared_ptr<Client> client, SyncServiceOptions options);
    ~SyncService();

    // Loads the cached rooms, uploads the filter when none is stored, runs a first sync with
    // timeout 0 and returns after it: Ok when it succeeded or the service went Offline, the
    // error when it went to Error.
    QCoro::Task<kivo::Result<void>> start();
    // Cancels the long-poll, waits until the response in hand is processed and saved; never fails.
    QCoro::Task<kivo::Result<void>> stop();

    // Qt's reachability signal lands here: an Offline service retries at once instead of
    // waiting out its back-off.
    void on_network_reachable();

    const kivo::Watch<SyncServiceState>& state() const { return state_; }
    std::shared_ptr<RoomListService> room_list_service() const { return room_list_service_; }

private:
    ClientThread client_thread_;
    QCoro::Task<kivo::Result<void>> ensure_filter(std::shared_ptr<Client> client);
    QCoro::Task<kivo::Result<void>> sync_request(std::shared_ptr<Client> client, std::chrono::milliseconds timeout);
    // One request; when the server refuses our filter or position, again with a new filter, then
    // without a position.
    QCoro::Task<kivo::Result<void>> sync_once(std::shared_ptr<Client> client, std::chrono::milliseconds timeout);
    QCoro::Task<kivo::Result<void>> run_start(std::shared_ptr<Client> client);
    QCoro::Task<void> run_loop(std::shared_ptr<SyncService> self);
    QCoro::Task<void> loop_body();
    // Sleeps unless stop() (or, for an Offline wait, reachability) ends it early.
    QCoro::Task<void> pause(std::chrono::milliseconds duration);
    void wake();
    // Classifies a failed sync: true when the loop should go on.
    bool on_failure(const kivo::Error& e);

    std::weak_ptr<Client> client_;
    SyncServiceOptions options_;
    kivo::Watch<SyncServiceState> state_;
    kivo::Watch<bool> loop_active_{false};  // start() or the loop is running
    std::shared_ptr<RoomListService> room_list_service_;
    std::shared_ptr<http::CancelHandle> cancel_;
    QPointer<QTimer> pause_timer_;
    std::uint64_t generation_ = 0;  // one per start()
    bool stop_requested_ = false;
    bool reachable_again_ = false;
    bool woke_early_ = false;
    std::unique_ptr<QObject> signal_context_;  // lives on the client thread; receives reachability
    int server_errors_in_a_row_ = 0;
};

}  // namespace mx
