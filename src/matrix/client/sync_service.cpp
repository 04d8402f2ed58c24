#include "matrix/client/sync_service.h"

#include <QNetworkInformation>
#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/log.h"

#include "matrix/client/client.h"
#include "matrix/client/room_list_service.h"
#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/http/resume_later.h"

namespace mx {

using http::Endpoint;
using http::Request;

namespace {

constexpr std::size_t kMaxSyncBytes = 512u << 20;

json sync_filter() {
    json f = json::parse(
        R"({"room":{"state":{"lazy_load_members":true},"timeline":{"limit":20,"lazy_load_members":true},)"
        R"("ephemeral":{"types":["m.receipt","m.typing"]}},"presence":{"not_types":["*"]}})");
    return f;
}

std::shared_ptr<spdlog::logger> logger() {
    static auto l = kivo::log::get("kivo::matrix::sync");
    return l;
}

}  // namespace

std::shared_ptr<SyncService> SyncService::build(std::shared_ptr<Client> client, SyncServiceOptions options) {
    auto service = std::make_shared<SyncService>(client, options);
    // A shut-down client ends the loop at once, also in the middle of a back-off.
    client->on_shutdown([weak = std::weak_ptr<SyncService>(service)] {
        if (auto s = weak.lock()) s->wake();
    });
    return service;
}

SyncService::SyncService(std::shared_ptr<Client> client, SyncServiceOptions options)
    : client_(client),
      options_(options),
      room_list_service_(std::make_shared<RoomListService>(client)),
      signal_context_(std::make_unique<QObject>()) {
    // Without a backend (no NetworkManager, headless CI) the back-off timer alone brings us back.
    static const bool backend = QNetworkInformation::instance() != nullptr || QNetworkInformation::loadDefaultBackend();
    if (!backend) {
        logger()->info("sync: no network reachability backend; retrying on a timer only");
        return;
    }
    QObject::connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, signal_context_.get(),
                     [this](QNetworkInformation::Reachability r) {
                         if (r == QNetworkInformation::Reachability::Online) on_network_reachable();
                     });
}

void SyncService::on_network_reachable() {
    MX_ASSERT_CLIENT_THREAD();
    reachable_again_ = true;
    wake();
}

SyncService::~SyncService() {
    if (cancel_) cancel_->cancel();
}

void SyncService::wake() {
    if (pause_timer_) pause_timer_->start(0);
}

QCoro::Task<kivo::Result<void>> SyncService::ensure_filter(std::shared_ptr<Client> client) {
    if (client->filter_id()) co_return kivo::Result<void>{};
    auto user = client->user_id();
    if (!user) co_return fail(ErrorKind::InvalidState, "not logged in");
    auto request = Request::post(Endpoint::client_v3({"user", user->str(), "filter"}), sync_filter())
                       .with_retry(http::RetryPolicy::once())
                       .with_cancel(cancel_);
    auto reply = co_await client->http().send_json(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().context("upload sync filter"));
    auto id = get_string(*reply, "filter_id");
    if (!id || id->empty()) co_return fail(ErrorKind::Json, "upload sync filter: no filter_id");
    co_return co_await client->store_filter_id(*id);
}

QCoro::Task<kivo::Result<void>> SyncService::sync_request(std::shared_ptr<Client> client,
                                                          std::chrono::milliseconds timeout) {
    auto filtered = co_await ensure_filter(client);
    if (!filtered) co_return filtered;
    if (stop_requested_) co_return fail(ErrorKind::Cancelled, "sync stopped");
    auto endpoint = Endpoint::client_v3({"sync"});
    if (auto f = client->filter_id()) endpoint.query("filter", *f);
    if (auto since = client->sync_token()) endpoint.query("since", *since);
    endpoint.query("timeout", std::to_string(timeout.count()));
    endpoint.query("set_presence", "offline");
    http::RetryPolicy policy;  // the loop handles connectivity; 429 is waited out here
    auto request = Request::get(std::move(endpoint))
                       .with_timeout(timeout + std::chrono::seconds(15))
                       .with_retry(policy)
                       .with_cancel(cancel_)
                       .with_max_response(kMaxSyncBytes);
    auto response = co_await client->http().send(std::move(request));
    if (!response) co_return std::unexpected(response.error().context("sync"));
    // A cut connection can look like a complete, empty answer; treat it as the network trouble it is.
    if (response->body.trimmed().isEmpty()) co_return fail(ErrorKind::Network, "sync: empty answer");
    // A sync answer is the account's own rooms: a large account's first sync is rightly large, and
    // refusing it would leave the account without its rooms. It keeps a budget in proportion to its
    // text rather than the fixed bound of other answers.
    const auto size = static_cast<std::size_t>(response->body.size());
    auto body = parse_json(std::string_view(response->body.constData(), size),
                           JsonLimits{.max_depth = 64,
                                      .max_bytes = kMaxSyncBytes,
                                      .max_parsed_bytes = std::max(kParsedBytesFloor, size * kParsedBytesPerTextByte)});
    if (!body) co_return std::unexpected(body.error().context("sync"));
    response->body.clear();
    // Processing and saving are not interrupted by stop(): the token moves only with the data.
    auto processed = co_await client->process_sync_response(std::move(*body));
    if (!processed) co_return std::unexpected(processed.error().context("sync"));
    co_return kivo::Result<void>{};
}

namespace {
// The server no longer takes our filter id or position: 404 M_NOT_FOUND (a forgotten filter),
// 400 M_INVALID_PARAM (a parameter it refuses), 414 (a position too long to send).
bool refused_position(const kivo::Error& e) {
    const HttpFailure* f = http_of(e);
    if (!f) return false;
    return (f->status == 404 && f->errcode == "M_NOT_FOUND") || (f->status == 400 && f->errcode == "M_INVALID_PARAM") ||
           f->status == 414;
}
}  // namespace

QCoro::Task<kivo::Result<void>> SyncService::sync_once(std::shared_ptr<Client> client,
                                                       std::chrono::milliseconds timeout) {
    auto result = co_await sync_request(client, timeout);
    if (result || !refused_position(result.error()) || stop_requested_) co_return result;
    if (client->filter_id()) {
        logger()->warn("sync: request refused ({}); uploading the filter again", result.error().display());
        client->forget_filter_id();
        result = co_await sync_request(client, timeout);
        if (result || !refused_position(result.error()) || stop_requested_) co_return result;
    }
    if (client->sync_token()) {
        // Rooms and account data stay; the fresh answer brings everything up to date.
        logger()->warn("sync: position refused ({}); starting a fresh sync", result.error().display());
        client->forget_sync_token();
        result = co_await sync_request(client, timeout);
    }
    co_return result;
}

bool SyncService::on_failure(const kivo::Error& e) {
    if (is_transient(e) && !http::is_tls_failure(e)) {
        server_errors_in_a_row_ = 0;
        if (state_.get().kind != SyncServiceStateKind::Offline) logger()->info("sync: offline ({})", e.display());
        state_.set_if_changed(SyncServiceState{SyncServiceStateKind::Offline, std::nullopt});
        return true;
    }
    const HttpFailure* f = http_of(e);
    // A server error or a malformed answer may pass; three in a row do not.
    bool server_side = (f && f->status >= 500 && f->status < 600) || is_kind(e, ErrorKind::Json);
    if (server_side && ++server_errors_in_a_row_ < 3) {
        logger()->info("sync: server trouble, retrying ({})", e.display());
        return true;
    }
    logger()->warn("sync: error ({})", e.display());
    state_.set(SyncServiceState{SyncServiceStateKind::Error, e});
    return false;
}

QCoro::Task<void> SyncService::pause(std::chrono::milliseconds duration) {
    woke_early_ = false;
    if (stop_requested_ || duration.count() <= 0) co_return;
    if (reachable_again_) {
        reachable_again_ = false;
        woke_early_ = true;
        co_return;
    }
    QTimer timer;
    timer.setSingleShot(true);
    pause_timer_ = &timer;
    timer.start(duration);
    // Resumed from the event loop, not inside the timer's own timeout: what the loop does next may
    // end this frame, and the timer in it, while Qt is still delivering that signal.
    co_await http::detail::AfterSignal(&timer, &QTimer::timeout);
    pause_timer_ = nullptr;
    woke_early_ = reachable_again_;
    reachable_again_ = false;
}

QCoro::Task<kivo::Result<void>> SyncService::start() {
    MX_ASSERT_CLIENT_THREAD();
    auto self = shared_from_this();
    // A stop() still winding the loop down finishes first; then this start begins afresh.
    if (loop_active_.get() && stop_requested_) {
        auto active = loop_active_.subscribe();
        while (loop_active_.get() && stop_requested_)
            if (!co_await active.next()) break;
    }
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return fail(ErrorKind::Cancelled, "client shut down");
    if (loop_active_.get()) co_return kivo::Result<void>{};
    // Busy from here on: stop() waits for the first response too, not only for the loop.
    ++generation_;
    stop_requested_ = false;
    server_errors_in_a_row_ = 0;
    cancel_ = std::make_shared<http::CancelHandle>();
    loop_active_.set(true);
    kivo::Result<void> result;
    bool loop = false;
    try {
        result = co_await run_start(client);
        loop = result && !stop_requested_ &&
               (state_.get().kind == SyncServiceStateKind::Running ||
                state_.get().kind == SyncServiceStateKind::Offline);
    } catch (const std::exception& e) {
        logger()->error("sync: start failed ({})", e.what());
        result = fail(ErrorKind::InvalidState, "sync start failed");
        state_.set(SyncServiceState{SyncServiceStateKind::Error, result.error()});
    }
    if (!loop) {
        loop_active_.set(false);
        co_return result;
    }
    run_loop(self);  // detached; owns a reference to the service and clears loop_active_ at its end
    co_return kivo::Result<void>{};
}

QCoro::Task<kivo::Result<void>> SyncService::run_start(std::shared_ptr<Client> client) {
    auto loaded = co_await client->load_cached_state();
    if (!loaded) {
        state_.set(SyncServiceState{SyncServiceStateKind::Error, loaded.error()});
        co_return std::unexpected(loaded.error());
    }
    room_list_service_->on_cache_loaded();

    kivo::Result<void> first;
    for (;;) {
        first = co_await sync_once(client, std::chrono::milliseconds(0));
        if (stop_requested_ || first || is_kind(first.error(), ErrorKind::Cancelled)) break;
        if (!on_failure(first.error()) || state_.get().kind == SyncServiceStateKind::Offline) break;
        // A passing server error at the very start is retried like one later on.
        co_await pause(options_.server_error_retry);
        if (stop_requested_) break;
    }
    if (stop_requested_) co_return kivo::Result<void>{};
    if (first) {
        server_errors_in_a_row_ = 0;
        state_.set_if_changed(SyncServiceState{SyncServiceStateKind::Running, std::nullopt});
        co_return kivo::Result<void>{};
    }
    if (is_kind(first.error(), ErrorKind::Cancelled)) co_return kivo::Result<void>{};
    if (state_.get().kind == SyncServiceStateKind::Offline) co_return kivo::Result<void>{};
    if (state_.get().kind != SyncServiceStateKind::Error)
        state_.set(SyncServiceState{SyncServiceStateKind::Error, first.error()});
    co_return std::unexpected(first.error());
}

QCoro::Task<void> SyncService::run_loop(std::shared_ptr<SyncService> self) {
    try {
        co_await loop_body();
    } catch (const std::exception& e) {
        // Nothing thrown may end the loop silently: the state says what happened.
        logger()->error("sync: loop failed ({})", e.what());
        state_.set(
            SyncServiceState{SyncServiceStateKind::Error, make_error(ErrorKind::InvalidState, "sync loop failed")});
    }
    loop_active_.set(false);
    (void)self;
}

QCoro::Task<void> SyncService::loop_body() {
    auto backoff = options_.offline_retry_first;
    while (!stop_requested_) {
        if (state_.get().kind == SyncServiceStateKind::Offline) {
            co_await pause(backoff);
            backoff = woke_early_ ? options_.offline_retry_first : std::min(backoff * 2, options_.offline_retry_max);
            if (stop_requested_) break;
        }
        auto client = client_.lock();
        if (!client || client->is_shut_down()) break;
        bool offline = state_.get().kind == SyncServiceStateKind::Offline;
        auto result = co_await sync_once(client, offline ? std::chrono::milliseconds(0) : options_.long_poll_timeout);
        if (stop_requested_) break;
        if (result) {
            server_errors_in_a_row_ = 0;
            backoff = options_.offline_retry_first;
            state_.set_if_changed(SyncServiceState{SyncServiceStateKind::Running, std::nullopt});
            continue;
        }
        if (is_kind(result.error(), ErrorKind::Cancelled)) break;
        if (!on_failure(result.error())) break;
        if (state_.get().kind != SyncServiceStateKind::Offline) co_await pause(options_.server_error_retry);
    }
}

QCoro::Task<kivo::Result<void>> SyncService::stop() {
    MX_ASSERT_CLIENT_THREAD();
    auto self = shared_from_this();
    stop_requested_ = true;
    wake();
    if (cancel_) cancel_->cancel();
    const std::uint64_t generation = generation_;
    auto active = loop_active_.subscribe();
    // A start() that came in meanwhile owns the service from then on.
    while (loop_active_.get() && generation_ == generation)
        if (!co_await active.next()) break;
    if (generation_ == generation)
        state_.set_if_changed(SyncServiceState{SyncServiceStateKind::Terminated, std::nullopt});
    co_return kivo::Result<void>{};
}

}  // namespace mx
