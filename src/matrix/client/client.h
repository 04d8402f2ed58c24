#pragma once
// The Matrix client of one session. Lives on the client thread together with everything it owns.
#include <QUrl>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/watch.h"
#include "matrix/client/client_ops.h"
#include "matrix/client/client_thread.h"
#include "matrix/client/notifications.h"
#include "matrix/client/room.h"
#include "matrix/client/room_data.h"
#include "matrix/client/server_info.h"
#include "matrix/client/session.h"
#include "matrix/core/clock.h"
#include "matrix/core/ids.h"
#include "matrix/core/secret.h"
#include "matrix/http/http_client.h"
#include "matrix/store/state_store.h"
#include "matrix/store/store_executor.h"

namespace mx {

class Account;
class E2eeDriver;
class EventCache;
class Media;
class SendQueue;
class NotificationSettings;

// The encryption inputs of one sync response, handed over before any room is processed.
struct SyncCryptoInput {
    json to_device = json::array();
    std::vector<std::string> changed_users;
    std::vector<std::string> left_users;
    std::map<std::string, std::int64_t> one_time_key_counts;
    std::optional<std::vector<std::string>> unused_fallback_key_types;
};

class Client;

class ClientBuilder {
public:
    ClientBuilder& server_name_or_homeserver_url(std::string text);
    ClientBuilder& homeserver_url(QUrl url);
    ClientBuilder& sqlite_store(std::filesystem::path folder, std::optional<SecretString> passphrase);
    ClientBuilder& request_config(http::RequestConfig config);
    ClientBuilder& clock(std::shared_ptr<Clock> clock);
    // With a known homeserver URL: the server's versions are asked beside the start instead of
    // before it, so a server that does not answer never holds up the cached state; what the server
    // supports is filled in when it answers.
    ClientBuilder& versions_beside(bool beside = true);
    QCoro::Task<kivo::Result<std::shared_ptr<Client>>> build();

private:
    static QCoro::Task<void> ask_versions(std::weak_ptr<Client> weak, QUrl url, http::RequestConfig config,
                                          std::shared_ptr<http::CancelHandle> cancel);

    bool versions_beside_ = false;
    std::optional<std::string> server_text_;
    std::optional<QUrl> homeserver_;
    std::optional<std::filesystem::path> store_folder_;
    std::optional<SecretString> passphrase_;
    http::RequestConfig config_;
    std::shared_ptr<Clock> clock_;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    struct Private;
    Client(Private, QUrl homeserver, http::RequestConfig config, std::shared_ptr<Clock> clock);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    QUrl homeserver() const { return http_.base_url(); }
    std::optional<UserId> user_id() const;
    std::optional<DeviceId> device_id() const;
    std::optional<Session> session() const { return session_; }
    const ServerInfo& server_info() const { return server_info_; }
    const kivo::Watch<SessionState>& session_state() const { return session_state_; }
    // Called after the tokens were renewed with the refresh token, so the new ones can be saved.
    void on_session_tokens_changed(std::function<void(const Session&)> fn) { on_tokens_changed_ = std::move(fn); }

    QCoro::Task<kivo::Result<std::vector<LoginType>>> login_types();
    QCoro::Task<kivo::Result<json>> oauth_server_metadata();
    // `device`: sign in again as that device after a soft logout, so the store and its keys
    // stay valid.
    QCoro::Task<kivo::Result<Session>> login_password(std::string user, SecretString password,
                                                      std::string initial_device_display_name,
                                                      std::optional<DeviceId> device = std::nullopt);
    // Uses saved tokens: the cached rooms are back before anything reaches the network.
    QCoro::Task<kivo::Result<void>> restore_session(Session session);
    QCoro::Task<kivo::Result<UserId>> whoami();
    QCoro::Task<kivo::Result<void>> logout();

    std::shared_ptr<Room> get_room(const RoomId& id) const;
    std::vector<std::shared_ptr<Room>> rooms() const;
    std::size_t room_count() const { return rooms_.size(); }
    std::vector<std::shared_ptr<Room>> joined_rooms() const;
    // `via`: server names to join through. A room the server cannot find is NotFound.
    QCoro::Task<kivo::Result<std::shared_ptr<Room>>> join_room_by_id_or_alias(std::string room_id_or_alias,
                                                                              std::vector<std::string> via = {});
    // Asks to be let into a room whose join rule is "knock"; the room is Knocked until answered.
    QCoro::Task<kivo::Result<std::shared_ptr<Room>>> knock(std::string room_id_or_alias,
                                                           std::optional<std::string> reason = std::nullopt,
                                                           std::vector<std::string> via = {});

    Account& account() { return *account_; }
    NotificationSettings& notification_settings() { return *notification_settings_; }
    // Synced global account data content.
    std::optional<json> account_data(const std::string& type) const;

    // A request the typed calls do not cover; the token is added, errors classified as usual.
    QCoro::Task<kivo::Result<json>> send_raw(http::Method method, http::Endpoint endpoint,
                                             std::optional<json> body = std::nullopt);

    // Stops every request and closes the stores; handles stay valid and fail with Cancelled.
    QCoro::Task<void> shutdown();
    bool is_shut_down() const { return shut_down_; }

    // ---- used by SyncService and RoomListService ----
    http::HttpClient& http() { return http_; }
    Clock& clock() { return *clock_; }
    const AccountContext& account_context() const { return account_ctx_; }
    std::optional<std::string> sync_token() const { return sync_token_; }
    std::optional<std::string> filter_id() const { return filter_id_; }
    QCoro::Task<kivo::Result<void>> store_filter_id(std::string id);
    // The server no longer knows our filter or position: the next request goes without it. The
    // store keeps the old value until a new one is saved.
    void forget_filter_id() { filter_id_.reset(); }
    void forget_sync_token() { sync_token_.reset(); }
    // Loads rooms and account data from the store once.
    QCoro::Task<kivo::Result<void>> load_cached_state();
    bool cached_state_loaded() const { return cache_loaded_; }
    // Sync responses applied and saved in this session.
    std::uint64_t applied_syncs() const { return applied_syncs_; }
    // Steps 1-6 of processing one /sync response (see sync_processing.cpp). The response is
    // taken: its timeline events become the rooms' own without a copy.
    QCoro::Task<kivo::Result<void>> process_sync_response(json response);
    // Called once when shutdown() begins.
    void on_shutdown(std::function<void()> fn) { shutdown_hooks_.push_back(std::move(fn)); }
    // Called after every processed unit of work with the rooms whose snapshot changed.
    void add_rooms_observer(std::weak_ptr<std::function<void(const std::vector<std::string>&)>> observer);
    // Called after every applied sync response with the new timeline events of each joined room
    // (in-room verification listens here).
    using RoomEventsObserver =
        std::function<void(const std::string& room_id, const std::vector<std::shared_ptr<const json>>& events)>;
    void add_room_events_observer(std::weak_ptr<RoomEventsObserver> observer) {
        room_event_observers_.push_back(std::move(observer));
    }
    // ---- used by the event cache, timelines and the send queue ----
    EventCache& event_cache();
    SendQueue& send_queue();
    void register_notification_handler(NotificationHandler handler);
    Media& media();

    // Everyday account operations (client_ops.cpp).
    QCoro::Task<kivo::Result<std::vector<DeviceInfo>>> devices();
    // UiaRequired (with the flows) until the right auth is given.
    QCoro::Task<kivo::Result<void>> delete_devices(std::vector<DeviceId> ids, std::optional<AuthData> auth);
    QCoro::Task<kivo::Result<void>> rename_device(DeviceId id, std::string name);
    QCoro::Task<kivo::Result<UserDirectoryResult>> search_users(std::string term, std::uint32_t limit = 20);
    // Returns once sync delivered the room (30 s), else a room made from the answer.
    QCoro::Task<kivo::Result<std::shared_ptr<Room>>> create_room(CreateRoomRequest request);
    // The first room of m.direct for the user that we joined, else the first we are invited to.
    std::shared_ptr<Room> get_dm_room(const UserId& user) const;
    QCoro::Task<kivo::Result<std::shared_ptr<Room>>> create_dm(UserId user);
    SendQueue* send_queue_if_created() { return send_queue_.get(); }
    std::shared_ptr<store::StateStore> state_store() const { return state_store_; }
    store::StoreExecutor* store_executor() const { return executor_.get(); }
    // Crypto hook: receives step 1 of every sync response.
    void set_crypto_handler(std::function<QCoro::Task<kivo::Result<void>>(const SyncCryptoInput&)> handler) {
        crypto_handler_ = std::move(handler);
    }

    // ---- used by the encryption driver ----
    store::StoreExecutor* store_executor() { return executor_.get(); }
    // The running encryption driver, if any: timelines decrypt and the send queue encrypts through it.
    void set_e2ee(std::weak_ptr<E2eeDriver> driver) { e2ee_ = std::move(driver); }
    std::shared_ptr<E2eeDriver> e2ee() const { return e2ee_.lock(); }

private:
    ClientThread client_thread_;
    friend class ClientBuilder;
    friend class Room;
    QCoro::Task<kivo::Result<void>> open_store(std::filesystem::path folder, std::optional<SecretString> passphrase);
    QCoro::Task<kivo::Result<void>> adopt_session(Session session);
    void notify_rooms_changed(const std::vector<std::string>& changed);
    static void apply_global_account_data(std::map<std::string, json>& data, AccountContext& ctx,
                                          const std::string& type, const json& content, bool& context_changed);
    QCoro::Task<kivo::Result<void>> apply_sync_response(json& response);
    // Sync processing and other writers of room state take turns: each reads what the one before saved.
    QCoro::Task<void> wait_for_writer();
    std::shared_ptr<Room> room_for(const std::string& room_id);
    void mark_logged_out(bool soft);

    http::HttpClient http_;
    std::shared_ptr<Clock> clock_;
    ServerInfo server_info_;
    std::optional<Session> session_;
    kivo::Watch<SessionState> session_state_{SessionState::Valid};
    std::unique_ptr<store::StoreExecutor> executor_;
    std::shared_ptr<store::StateStore> state_store_;  // used on the store thread only
    bool cache_loaded_ = false;
    bool shut_down_ = false;
    kivo::Watch<bool> processing_{false};  // a sync response (or another room-state write) is being applied
    std::uint64_t applied_syncs_ = 0;
    std::optional<std::string> sync_token_;
    std::optional<std::string> filter_id_;
    std::map<std::string, json> account_data_;  // type -> content
    AccountContext account_ctx_;
    std::map<std::string, std::shared_ptr<Room>> rooms_;
    std::vector<std::weak_ptr<std::function<void(const std::vector<std::string>&)>>> observers_;
    std::vector<std::weak_ptr<RoomEventsObserver>> room_event_observers_;
    std::function<QCoro::Task<kivo::Result<void>>(const SyncCryptoInput&)> crypto_handler_;
    std::function<void(const Session&)> on_tokens_changed_;
    std::vector<std::function<void()>> shutdown_hooks_;
    std::unique_ptr<Account> account_;
    std::unique_ptr<NotificationSettings> notification_settings_;
    std::unique_ptr<EventCache> event_cache_;
    std::unique_ptr<SendQueue> send_queue_;
    std::unique_ptr<Media> media_;
    std::weak_ptr<E2eeDriver> e2ee_;
    std::shared_ptr<http::CancelHandle> versions_cancel_;  // the versions asked beside the start
};

}  // namespace mx
