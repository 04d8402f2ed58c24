/*
 * Builds a Matrix client for one homeserver, gives it a session by password login or by restoring
 * a saved one, and shuts it down again. The builder settles and checks the server address, asks
 * for the supported versions and opens the store, in that order. Both ways of getting a session
 * meet in one adoption step that binds the store, sets the tokens and publishes the new state.
 * Store work runs as jobs on an executor, and the coroutines await the results. Shutdown sets a
 * flag that login, restore, logout and raw requests check before they start.
 */
#include "matrix/client/client.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "matrix/client/account.h"
#include "matrix/client/event_cache.h"
#include "matrix/client/media.h"
#include "matrix/client/notification_settings.h"
#include "matrix/client/send_queue.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"

namespace mx {

using http::Endpoint;
using http::Method;
using http::Request;

namespace {

kivo::Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }

QUrl normalised_base(QUrl url) {
    QString path = url.path();
    while (path.endsWith('/')) path.chop(1);
    url.setPath(path);
    url.setQuery(QString());
    url.setFragment(QString());
    return url;
}

}  // namespace

// ---------------------------------------------------------------- builder

ClientBuilder& ClientBuilder::server_name_or_homeserver_url(std::string text) {
    server_text_ = std::move(text);
    return *this;
}

ClientBuilder& ClientBuilder::homeserver_url(QUrl url) {
    homeserver_ = std::move(url);
    return *this;
}

ClientBuilder& ClientBuilder::sqlite_store(std::filesystem::path folder, std::optional<SecretString> passphrase) {
    store_folder_ = std::move(folder);
    passphrase_ = std::move(passphrase);
    return *this;
}

ClientBuilder& ClientBuilder::request_config(http::RequestConfig config) {
    config_ = std::move(config);
    return *this;
}

ClientBuilder& ClientBuilder::clock(std::shared_ptr<Clock> clock) {
    clock_ = std::move(clock);
    return *this;
}

// Takes effect only together with homeserver_url; a server given by name is always asked for its
// versions before build returns.
ClientBuilder& ClientBuilder::versions_beside(bool beside) {
    versions_beside_ = beside;
    return *this;
}

// An empty tag taken by the constructor: make_shared needs a constructor it can call, and asking
// for this type limits who can call it.
struct Client::Private {};

// An explicit homeserver URL wins over the server text, and discovery is then skipped. The client
// is made only after the address has passed all checks, so a bad address leaves no client behind.
QCoro::Task<kivo::Result<std::shared_ptr<Client>>> ClientBuilder::build() {
    if (!clock_) clock_ = std::make_shared<SystemClock>();
    std::optional<QUrl> base = homeserver_;
    bool discovered = false;
    // A probe client for discovery; its manager never sends a token.
    auto probe = std::make_unique<http::HttpClient>(QUrl(), config_);
    if (!base) {
        if (!server_text_) co_return fail(ErrorKind::InvalidState, "no homeserver given");
        std::string text = *server_text_;
        // A text with a scheme is taken as the base address itself, without discovery. Plain http
        // gets this far too, but still has to pass transport_allowed below.
        if (text.starts_with("https://") || text.starts_with("http://")) {
            base = QUrl(QString::fromStdString(text));
        } else {
            // The name is parsed strictly before it is put into a URL, so text that is not a
            // server name is refused here.
            auto server = ServerName::parse(text, Strictness::Strict);
            if (!server) co_return std::unexpected(server.error().context("homeserver name"));
            QUrl well_known = Endpoint::well_known("client").url(QUrl("https://" + QString::fromStdString(text)));
            auto response = co_await probe->get_absolute(well_known, std::chrono::seconds(30));
            base = QUrl("https://" + QString::fromStdString(text));
            if (response) {
                auto body = response->json_body();
                // Once the server has sent a document, it must be usable: broken JSON or a missing
                // base_url ends the build instead of falling back to the server name.
                if (!body) co_return std::unexpected(body.error().context("server discovery"));
                // The escaped dot belongs to the key "m.homeserver"; only the second dot steps
                // down to "base_url".
                const json* hs = find_path(*body, "m\\.homeserver.base_url");
                auto url = as_string(hs);
                if (!url) co_return fail(ErrorKind::Json, "server discovery: no m.homeserver base_url");
                base = QUrl(QString::fromStdString(*url));
                discovered = true;
            } else {
                // Only a 404 means that the server offers no discovery document. Other statuses,
                // and errors without an HTTP answer, end the build, since guessing an address then
                // could reach the wrong server.
                const HttpFailure* f = http_of(response.error());
                if (!f || f->status != 404) co_return std::unexpected(response.error().context("server discovery"));
            }
        }
    }
    // The checks below run on the normalised address, whichever way it was found, so a discovered
    // base_url is held to the same rules as a typed one.
    QUrl url = normalised_base(*base);
    if (!url.isValid() || url.host().isEmpty()) co_return fail(ErrorKind::InvalidState, "homeserver URL is not valid");
    if (!http::transport_allowed(url)) co_return fail(ErrorKind::Network, "homeserver must use https");

    auto client = std::make_shared<Client>(Client::Private{}, url, config_, clock_);
    // With a known address the caller may have the client before the versions are in, so
    // server_info_ can still change after build returns. The cancel handle is reachable from both
    // the shutdown hooks and the destructor, because either may come first.
    if (homeserver_ && versions_beside_) {
        client->versions_cancel_ = std::make_shared<http::CancelHandle>();
        client->shutdown_hooks_.push_back([cancel = client->versions_cancel_] { cancel->cancel(); });
        // The task starts running at once and goes on after its handle is dropped. Its arguments
        // are therefore passed by value, and the client only as a weak pointer.
        auto asking = ask_versions(client, url, config_, client->versions_cancel_);
        (void)asking;
    } else {
        auto versions = co_await client->http_.send_json(Request::get(Endpoint::client_versions()).no_auth());
        if (versions) {
            // The failure is let through only if all three hold: the URL was given explicitly, the
            // error is transient and it is not a TLS failure. A timeout on a known server
            // continues, a certificate problem does not.
            client->server_info_ = ServerInfo::from_json(*versions);
        } else if (!homeserver_ || !is_transient(versions.error()) || http::is_tls_failure(versions.error())) {
            // A known homeserver URL may be offline at start: the cached state still opens. A
            // server found by name must answer.
            co_return std::unexpected(
                versions.error().context(discovered ? "homeserver from discovery" : "homeserver"));
        }
    }
    // Opened last, so a server that fails the checks above never causes the store to be opened.
    // Without a folder the client runs with no state store, and later steps test state_store_ for
    // that.
    if (store_folder_) {
        auto folder = *store_folder_;
        auto pass = std::move(passphrase_);
        auto opened = co_await client->open_store(std::move(folder), std::move(pass));
        if (!opened) co_return std::unexpected(opened.error().context("open store"));
    }
    co_return client;
}

// ---------------------------------------------------------------- client

Client::Client(Private, QUrl homeserver, http::RequestConfig config, std::shared_ptr<Clock> clock)
    : http_(std::move(homeserver), std::move(config)), clock_(std::move(clock)) {
    // The account object receives a client that is still being constructed. That works because its
    // constructor only keeps the reference.
    account_ = std::make_unique<Account>(*this);
    notification_settings_ = std::make_unique<NotificationSettings>(*this);
    http_.on_unknown_token([this](bool soft) { mark_logged_out(soft); });
    http_.on_tokens_refreshed([this](const SecretString& access, const std::optional<SecretString>& refresh) {
        // Tokens can only be renewed for an adopted session. Both are replaced before the callback
        // runs, so it gets one consistent session to save.
        if (!session_) return;
        session_->access_token = access;
        session_->refresh_token = refresh;
        if (on_tokens_changed_) on_tokens_changed_(*session_);
    });
}

// Over a connection of its own: a client released before the answer is not kept for it, and
// cancels the question.
QCoro::Task<void> ClientBuilder::ask_versions(std::weak_ptr<Client> weak, QUrl url, http::RequestConfig config,
                                              std::shared_ptr<http::CancelHandle> cancel) {
    http::HttpClient probe(url, std::move(config));
    Request request = Request::get(Endpoint::client_versions()).no_auth();
    request.cancel = std::move(cancel);
    auto versions = co_await probe.send_json(std::move(request));
    auto client = weak.lock();
    // The client may have gone away or been shut down during the wait; the answer is then dropped.
    if (!client || client->is_shut_down()) co_return;
    if (!versions) {
        // Not knowing the versions does not stop the client: server_info_ stays as it was.
        spdlog::warn("homeserver versions not known: {}", versions.error().display());
        co_return;
    }
    client->server_info_ = ServerInfo::from_json(*versions);
}

// Also runs after a completed shutdown(), which leaves the cancel handle and the executor in
// place. Cancelling, closing and stopping the executor must therefore all bear being done twice.
Client::~Client() {
    if (versions_cancel_) versions_cancel_->cancel();
    http_.close();
    if (executor_) executor_->shutdown();
}

EventCache& Client::event_cache() {
    // Made on first use. Registering a notification handler goes through here as well, so it
    // creates the cache if nothing else has.
    if (!event_cache_) event_cache_ = std::make_unique<EventCache>(*this);
    return *event_cache_;
}

void Client::register_notification_handler(NotificationHandler handler) {
    event_cache().add_notification_handler(std::move(handler));
}

SendQueue& Client::send_queue() {
    // Made on first use; restore_session is one such use, so the queue exists from then on.
    if (!send_queue_) send_queue_ = std::make_unique<SendQueue>(*this);
    return *send_queue_;
}

std::optional<UserId> Client::user_id() const {
    if (!session_) return std::nullopt;
    return session_->user_id;
}

std::optional<DeviceId> Client::device_id() const {
    if (!session_) return std::nullopt;
    return session_->device_id;
}

void Client::mark_logged_out(bool soft) {
    // session_ itself is kept, so user_id() and device_id() still answer after the logout.
    session_state_.set_if_changed(soft ? SessionState::SoftLoggedOut : SessionState::LoggedOut);
    // Every later request stops here instead of hammering the server with a dead token.
    http_.close();
}

QCoro::Task<kivo::Result<void>> Client::open_store(std::filesystem::path folder,
                                                   std::optional<SecretString> passphrase) {
    executor_ = std::make_unique<store::StoreExecutor>();
    // Shared, so that the job and this coroutine refer to the same passphrase and the reset inside
    // the job empties it for both.
    auto pass = std::make_shared<std::optional<SecretString>>(std::move(passphrase));
    auto job1 = [folder, pass]() -> kivo::Result<std::shared_ptr<store::StateStore>> {
        std::optional<std::string_view> view;
        if (*pass) view = (*pass)->view();
        // `view` points into the shared passphrase, so the reset has to wait until open has
        // returned. It comes before the error check, so the passphrase is dropped on failure too.
        auto s = store::StateStore::open(folder, view);
        pass->reset();
        if (!s) return std::unexpected(s.error());
        return std::shared_ptr<store::StateStore>(std::move(*s));
    };
    auto opened = co_await executor_->run(std::move(job1));
    if (!opened) co_return std::unexpected(opened.error());
    // Set only after a successful open, so the other methods never see a store that failed to
    // open.
    state_store_ = *opened;
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<std::vector<LoginType>>> Client::login_types() {
    MX_ASSERT_CLIENT_THREAD();
    auto request1 = Request::get(Endpoint::client_v3({"login"})).no_auth();
    auto body = co_await http_.send_json(std::move(request1));
    if (!body) co_return std::unexpected(body.error().context("login types"));
    std::vector<LoginType> out;
    // A missing "flows" array gives an empty list rather than an error, and flows without a string
    // "type" are skipped.
    if (const json* flows = get_array(*body, "flows"))
        for (const auto& f : *flows)
            if (auto t = get_string(f, "type")) out.push_back(LoginType{*t});
    co_return out;
}

QCoro::Task<kivo::Result<json>> Client::oauth_server_metadata() {
    MX_ASSERT_CLIENT_THREAD();
    auto request2 = Request::get(Endpoint::client_v1({"auth_metadata"})).no_auth();
    auto body = co_await http_.send_json(std::move(request2));
    if (body) co_return body;
    const HttpFailure* f = http_of(body.error());
    // Only 404 and 405 suggest that the server does not know the stable path, so only they lead to
    // the unstable one. A 500 or a network error is reported straight away.
    if (!f || (f->status != 404 && f->status != 405)) co_return std::unexpected(body.error().context("auth metadata"));
    auto request3 = Request::get(Endpoint::client_unstable({"org.matrix.msc2965", "auth_metadata"})).no_auth();
    auto legacy = co_await http_.send_json(std::move(request3));
    if (!legacy) co_return std::unexpected(legacy.error().context("auth metadata"));
    co_return legacy;
}

QCoro::Task<kivo::Result<void>> Client::adopt_session(Session session) {
    // Done first because it can fail: if the store refuses this user and device, the tokens,
    // session and push rules are still untouched.
    if (state_store_) {
        store::SessionIdentity who{session.user_id.str(), session.device_id.str()};
        auto store = state_store_;
        auto job2 = [store, who] { return store->bind_session(who); };
        auto bound = co_await executor_->run(std::move(job2));
        if (!bound) co_return std::unexpected(bound.error());
    }
    account_ctx_.own_user_id = session.user_id.str();
    // Synced rules are used if account data already holds them, otherwise the defaults. Both are
    // built for this user id, so they have to be set again whenever a session is adopted.
    if (auto rules = account_data_.find("m.push_rules"); rules != account_data_.end())
        account_ctx_.push_rule_set = PushRuleSet::from_account_data(rules->second, session.user_id);
    else account_ctx_.push_rule_set = PushRuleSet::defaults(session.user_id);
    ++account_ctx_.push_rules_version;
    http_.set_access_token(session.access_token);
    http_.set_refresh_token(session.refresh_token);
    // Moved only now, because the lines above still read from it. The Valid state follows last, so
    // whoever reacts to it finds the tokens and user id in place.
    session_ = std::move(session);
    session_state_.set_if_changed(SessionState::Valid);
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<Session>> Client::login_password(std::string user, SecretString password,
                                                          std::string initial_device_display_name,
                                                          std::optional<DeviceId> device) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return std::unexpected(cancelled());
    json body = {{"type", "m.login.password"},
                 {"identifier", {{"type", "m.id.user"}, {"user", user}}},
                 {"password", password.view()},
                 {"initial_device_display_name", initial_device_display_name}};
    // Asks the server to reuse a known device; without it the server picks one. The answer is
    // compared with this request below.
    if (device) body["device_id"] = device->str();
    // Sent without a token, as there is no session yet, and marked sensitive because the body
    // carries the password.
    auto request4 = Request::post(Endpoint::client_v3({"login"}), std::move(body)).no_auth().mark_sensitive(true);
    auto reply = co_await http_.send_json(std::move(request4));
    if (!reply) co_return std::unexpected(reply.error().context("login"));
    auto user_id = UserId::parse(get_string(*reply, "user_id").value_or(""));
    auto device_id = DeviceId::parse(get_string(*reply, "device_id").value_or(""));
    auto token = get_string(*reply, "access_token");
    // The whole answer is checked before anything is adopted, so an incomplete login leaves the
    // client as it was.
    if (!user_id || !device_id || !token || token->empty()) co_return fail(ErrorKind::Json, "login: incomplete answer");
    // Another device would not match the keys in our store.
    if (device && *device_id != *device)
        co_return fail(ErrorKind::InvalidState, "login: the server gave another device");
    Session session{*user_id, *device_id, SecretString::take(*token), std::nullopt};
    if (auto refresh = get_string(*reply, "refresh_token")) session.refresh_token = SecretString::take(*refresh);
    // Passed as a copy, because the caller gets the same session back, for example to save it.
    auto adopted = co_await adopt_session(session);
    if (!adopted) co_return std::unexpected(adopted.error().context("login"));
    co_return session;
}

QCoro::Task<kivo::Result<void>> Client::restore_session(Session session) {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return std::unexpected(cancelled());
    // The order matters: adoption binds the store to this user before the cached state is read
    // from it, and the send queue comes last, when session and state are ready. An error in the
    // first two steps is returned; a queue that cannot be restored is only logged, and the session
    // still opens.
    auto adopted = co_await adopt_session(std::move(session));
    if (!adopted) co_return std::unexpected(adopted.error().context("restore session"));
    auto loaded = co_await load_cached_state();
    if (!loaded) co_return std::unexpected(loaded.error().context("restore session"));
    // Messages queued before the restart go out again, under their old transaction ids.
    auto queued = co_await send_queue().restore();
    if (!queued) spdlog::warn("send queue not restored: {}", queued.error().display());
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<UserId>> Client::whoami() {
    MX_ASSERT_CLIENT_THREAD();
    auto request5 = Request::get(Endpoint::client_v3({"account", "whoami"}));
    auto reply = co_await http_.send_json(std::move(request5));
    if (!reply) co_return std::unexpected(reply.error().context("whoami"));
    auto id = UserId::parse(get_string(*reply, "user_id").value_or(""));
    if (!id) co_return std::unexpected(id.error().context("whoami"));
    co_return *id;
}

QCoro::Task<kivo::Result<void>> Client::logout() {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return std::unexpected(cancelled());
    auto request6 = Request::post(Endpoint::client_v3({"logout"}), json::object());
    auto reply = co_await http_.send_json(std::move(request6));
    if (!reply) {
        // Failures other than an unknown token return before any state changes, so the client
        // stays usable and logout can be tried again.
        const HttpFailure* f = http_of(reply.error());
        // A token the server no longer knows is logged out already.
        if (!f || f->errcode != "M_UNKNOWN_TOKEN") co_return std::unexpected(reply.error().context("logout"));
    }
    session_state_.set_if_changed(SessionState::LoggedOut);
    // Logging out also ends this client object: later logins or raw requests on it are answered
    // with Cancelled.
    co_await shutdown();
    co_return kivo::Result<void>{};
}

QCoro::Task<void> Client::shutdown() {
    MX_ASSERT_CLIENT_THREAD();
    if (shut_down_) co_return;
    // Set before the first suspension, so a second call returns at once. That call does not wait
    // for the first one to finish.
    shut_down_ = true;
    http_.close();
    // Loops waiting out a back-off end now instead of when their timer runs out.
    auto hooks = std::move(shutdown_hooks_);
    for (auto& hook : hooks) hook();
    // A sync response being applied finishes first (or is dropped whole before any change).
    auto busy = processing_.subscribe();
    // Ends at the first false value, or when the subscription yields nothing more. The HTTP side
    // is already closed by now, so no new response should keep this waiting.
    while (auto b = co_await busy.next()) {
        if (!*b) break;
    }
    if (executor_) {
        // Waits for a running store transaction, then closes the database on its own thread.
        auto store = std::move(state_store_);
        auto job3 = [store]() mutable -> kivo::Result<void> {
            store.reset();
            return {};
        };
        co_await executor_->run(std::move(job3));
        executor_->shutdown();
    }
    co_return;
}

std::shared_ptr<Room> Client::get_room(const RoomId& id) const {
    MX_ASSERT_CLIENT_THREAD();
    auto it = rooms_.find(id.str());
    // An unknown room gives nullptr and is not created here, unlike in room_for.
    return it == rooms_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Room>> Client::rooms() const {
    MX_ASSERT_CLIENT_THREAD();
    std::vector<std::shared_ptr<Room>> out;
    out.reserve(rooms_.size());
    // The list holds shared pointers of its own, so it stays valid if rooms_ changes while the
    // caller goes through it.
    for (const auto& [id, r] : rooms_) out.push_back(r);
    return out;
}

std::vector<std::shared_ptr<Room>> Client::joined_rooms() const {
    MX_ASSERT_CLIENT_THREAD();
    std::vector<std::shared_ptr<Room>> out;
    for (const auto& [id, r] : rooms_)
        if (r->state() == RoomState::Joined) out.push_back(r);
    return out;
}

std::shared_ptr<Room> Client::room_for(const std::string& room_id) {
    // operator[] adds an empty slot for an unknown id, which is filled right below, so no null
    // room stays in the map. Repeated calls with the same id return the same object.
    auto& slot = rooms_[room_id];
    if (!slot) {
        RoomData data;
        data.room_id = room_id;
        // The room gets a weak pointer, so that a room kept in rooms_ need not keep its own client
        // alive. This needs the client to be owned by a shared_ptr, as build() makes it.
        slot = std::make_shared<Room>(weak_from_this(), std::move(data));
    }
    return slot;
}

std::optional<json> Client::account_data(const std::string& type) const {
    MX_ASSERT_CLIENT_THREAD();
    auto it = account_data_.find(type);
    if (it == account_data_.end()) return std::nullopt;
    return it->second;
}

QCoro::Task<kivo::Result<json>> Client::send_raw(http::Method method, http::Endpoint endpoint,
                                                 std::optional<json> body) {
    MX_ASSERT_CLIENT_THREAD();
    // Checked before the request is built, so callers get a clear Cancelled error instead of
    // whatever the closed connection would report.
    if (shut_down_) co_return std::unexpected(cancelled());
    co_return co_await http_.send_json(Request::make(method, std::move(endpoint), std::move(body)));
}

QCoro::Task<kivo::Result<void>> Client::store_filter_id(std::string id) {
    if (state_store_) {
        auto store = state_store_;
        store::StateChanges changes;
        // Copied, not moved, since `id` is needed again for the member below.
        changes.filter_id = id;
        auto job4 = [store, changes] { return store->apply(changes); };
        auto saved = co_await executor_->run(std::move(job4));
        if (!saved) co_return saved;
    }
    // Reached only after the store has taken the id, so a failed save leaves the old value in
    // memory too. Without a store the id lives in memory only.
    filter_id_ = std::move(id);
    co_return kivo::Result<void>{};
}

void Client::add_rooms_observer(std::weak_ptr<std::function<void(const std::vector<std::string>&)>> observer) {
    // Held weakly: an observer unsubscribes by releasing its function, and the dead entry is
    // removed at the next notification.
    observers_.push_back(std::move(observer));
}

void Client::notify_rooms_changed(const std::vector<std::string>& changed) {
    std::erase_if(observers_, [](const auto& w) { return w.expired(); });
    // Callbacks may add observers and so reallocate the list; going through a copy keeps the loop
    // valid. Each pointer is locked just before its call, so an observer released by an earlier
    // callback in the same round is skipped, and one added meanwhile is first called in the next
    // round.
    auto copy = observers_;
    for (const auto& w : copy)
        if (auto fn = w.lock()) (*fn)(changed);
}

}  // namespace mx
