/*
 * Carries out verification between the person's own devices and unlocking by recovery key, and
 * reports progress as SecurityUpdate messages. One slot, current_, holds the flow the dialog is
 * about: an incoming or an own request fills it, and an ended, failed or cancelled flow leaves it.
 * The library's callbacks enter through on_request and on_change, which send updates and launch
 * coroutines for the steps that need no person. Since the slot can change hands while a coroutine
 * waits, the flow is compared with it again before such a step, and changes of a flow outside the
 * slot are ignored.
 */
#include "security/security_service.h"

#include <spdlog/spdlog.h>

#include <qcoro/qcorotimer.h>

#include "core/log.h"
#include "core/unicode.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/client/verification_service.h"
#include "matrix/crypto/machine/crypto_machine.h"
#include "matrix/crypto/verification/verification.h"
#include "security/failure_texts.h"
#include "security/sas_emoji_names.h"

namespace kivo::security {

namespace {

using mx::crypto::VerificationState;

std::shared_ptr<spdlog::logger> logger() { return log::get("kivo::security"); }

// A null flow counts as not running, so an emptied slot or a failed lookup can be passed in
// directly.
bool running(const SecurityService::Flow& flow) { return flow && !flow->is_done() && !flow->is_cancelled(); }

// The number carried in SecurityUpdate::state: 1 verified, 2 unverified, 0 for everything else.
std::uint8_t state_code(mx::crypto::OwnVerificationState s) {
    switch (s) {
        case mx::crypto::OwnVerificationState::Verified: return 1;
        case mx::crypto::OwnVerificationState::Unverified: return 2;
        case mx::crypto::OwnVerificationState::Unknown: break;
    }
    return 0;
}

// The person's text; the library's goes to the log.
std::string user_failure(const Error& e) {
    // An error without a library kind already is the text the person gets, so only library
    // failures are logged.
    if (mx::kind_of(e)) logger()->warn("подтверждение: {}", e.display());
    return verification_failure_text(e);
}

}  // namespace

// client_ is held weakly, so this service does not keep the client alive; methods that need it
// lock it and must cope with its absence.
SecurityService::SecurityService(std::shared_ptr<mx::Client> client, std::shared_ptr<mx::E2eeDriver> e2ee,
                                 std::shared_ptr<mx::Recovery> recovery,
                                 std::shared_ptr<mx::VerificationService> verification, Sender<SecurityUpdate> updates)
    : client_(client),
      e2ee_(std::move(e2ee)),
      recovery_(std::move(recovery)),
      verification_(std::move(verification)),
      updates_(std::move(updates)) {}

std::shared_ptr<SecurityService> SecurityService::start(std::shared_ptr<mx::Client> client,
                                                        std::shared_ptr<mx::E2eeDriver> e2ee,
                                                        std::shared_ptr<mx::Recovery> recovery,
                                                        std::shared_ptr<mx::VerificationService> verification,
                                                        Sender<SecurityUpdate> updates) {
    // verification is copied here, not moved, because the callbacks below are still registered
    // through it.
    std::shared_ptr<SecurityService> service(
        new SecurityService(std::move(client), std::move(e2ee), std::move(recovery), verification, std::move(updates)));
    // The callbacks get a weak pointer: the service owns a reference to verification, and a strong
    // capture stored there would close a cycle that keeps both alive.
    std::weak_ptr<SecurityService> weak = service;
    verification->on_request([weak](const Flow& flow) {
        if (auto self = weak.lock()) self->on_request(flow);
    });
    verification->on_change([weak](const Flow& flow) {
        if (auto self = weak.lock()) self->on_change(flow);
    });
    (void)forward_own_state(weak);
    return service;
}

// Empty when no flow holds the slot; cancel_verification reads an empty id as "whatever is
// current".
std::string SecurityService::current_flow() const { return current_ ? current_->flow_id() : std::string(); }

// A failed send is ignored here, whereas forward_own_state ends its loop on one.
void SecurityService::send(SecurityUpdate update) const { (void)updates_.send(std::move(update)); }

// Runs detached: a QCoro task starts at once and goes on after its Task object is dropped. The
// strong reference is released before each wait for a value, so the loop does not prolong the
// service's life. It ends when the values end, the service is gone or the send fails.
QCoro::Task<void> SecurityService::forward_own_state(std::weak_ptr<SecurityService> weak) {
    kivo::WatchSubscription<mx::crypto::OwnVerificationState> states;
    {
        auto self = weak.lock();
        if (!self) co_return;
        states = self->recovery_->own_state().subscribe();
    }
    // Repeats go through too: the dialog decides what a value means.
    while (auto state = co_await states.next()) {
        auto self = weak.lock();
        if (!self) co_return;
        SecurityUpdate u;
        u.kind = SecurityUpdate::Kind::OwnDeviceState;
        u.state = state_code(*state);
        if (!self->updates_.send(std::move(u))) co_return;
    }
}

void SecurityService::on_request(const Flow& flow) {
    auto client = client_.lock();
    if (!client || !client->user_id()) return;
    const std::string me = client->user_id()->str();
    // Only our own other devices, over to-device messages; someone else's request is never shown.
    if (flow->other_user() != me || flow->room_id()) return;
    const std::string device_id = flow->other_device().value_or("");
    // A second request is refused, not queued, while a verification runs; a finished flow still in
    // the slot would simply be replaced.
    if (running(current_)) {
        logger()->info("подтверждение: запрос {} отклонён, идёт другая сверка", device_id);
        (void)cancel_flow(flow);
        return;
    }
    current_ = flow;
    // Recorded as already reported, because the RequestReceived update below announces it;
    // on_change then reacts only to a different state.
    reported_state_ = static_cast<int>(flow->state());
    // The device id stands in as the name when the device is not in the list or has no display
    // name.
    std::string name = device_id;
    for (const auto& device : e2ee_->machine().user_devices(me))
        if (device.device_id == device_id && device.display_name && !device.display_name->empty())
            name = *device.display_name;
    SecurityUpdate u;
    u.kind = SecurityUpdate::Kind::RequestReceived;
    u.flow_id = flow->flow_id();
    u.device_name = std::move(name);
    u.device_id = device_id;
    send(std::move(u));
}

// Turns a state change of the current flow into an update or the next automatic step. The argument
// must not be a reference to current_ itself: the ending states empty the slot and then still read
// the flow.
void SecurityService::on_change(const Flow& flow) {
    if (!flow || flow != current_) return;
    const auto state = flow->state();
    // Without this a repeated call with the same state would send its update twice and launch a
    // second start or accept.
    if (static_cast<int>(state) == reported_state_) return;
    reported_state_ = static_cast<int>(state);
    logger()->info("подтверждение: состояние {} (we_started={})", mx::crypto::verification_state_name(state),
                   flow->we_started_sas());
    SecurityUpdate u;
    u.flow_id = flow->flow_id();
    switch (state) {
        case VerificationState::Ready:
            u.kind = SecurityUpdate::Kind::RequestReady;
            send(std::move(u));
            // The side that made the request begins the comparison itself, after a pause; the
            // other side only waits for SasStarted.
            if (flow->we_started()) (void)start_sas_if_idle(weak_from_this(), flow);
            return;
        case VerificationState::SasStarted:
            // Only a comparison begun by the other device needs accepting; the dialog is told
            // nothing until the keys are exchanged.
            if (!flow->we_started_sas()) (void)accept_started_sas(weak_from_this(), flow);
            return;
        case VerificationState::KeysExchanged:
            // Emoji are preferred, and the numbers are the fallback when the flow offers none.
            // Index 0, for example, is shown with the name "Собака".
            if (auto emoji = flow->emoji()) {
                u.kind = SecurityUpdate::Kind::SasEmojis;
                for (const auto& e : *emoji)
                    u.emojis.emplace_back(std::string(e.symbol), sas_emoji_name(e.index, e.description));
            } else {
                u.kind = SecurityUpdate::Kind::SasDecimals;
                if (auto numbers = flow->decimals()) u.decimals.assign(numbers->begin(), numbers->end());
            }
            send(std::move(u));
            return;
        case VerificationState::Confirmed:
            u.kind = SecurityUpdate::Kind::SasConfirmed;
            send(std::move(u));
            return;
        case VerificationState::Done:
            // The slot is free for the next verification.
            current_.reset();
            u.kind = SecurityUpdate::Kind::VerificationDone;
            send(std::move(u));
            return;
        case VerificationState::Cancelled: {
            current_.reset();
            const auto& info = flow->cancel_info();
            u.kind = SecurityUpdate::Kind::VerificationFailed;
            // A mismatch needs its own text, as cancellation_text has no case for that code.
            // Without cancel info the text stays empty.
            if (info && info->code == mx::crypto::cancel_code::kMismatchedSas) u.text = kMismatchText;
            else if (info) u.text = cancellation_text(info->code, info->cancelled_by_us);
            if (info) logger()->info("подтверждение: отменено ({}): {}", info->code, info->reason);
            send(std::move(u));
            return;
        }
        // Nothing to show or do in these states, though they have been recorded in reported_state_
        // above.
        case VerificationState::Created:
        case VerificationState::Requested:
        case VerificationState::SasCreated:
        case VerificationState::SasAccepted: return;
    }
}

// Ends the current flow from our side after a failed step. The slot is emptied before the
// cancellation goes out, so a Cancelled change that follows no longer matches in on_change and the
// dialog hears of one failure, not two. A flow that has lost the slot is left alone.
void SecurityService::fail_flow(const Flow& flow, std::string text) {
    if (flow != current_) return;
    current_.reset();
    SecurityUpdate u;
    u.kind = SecurityUpdate::Kind::VerificationFailed;
    u.flow_id = flow->flow_id();
    u.text = std::move(text);
    send(std::move(u));
    (void)cancel_flow(flow);
}

// The flow is taken by value because the coroutine outlives the callback that launched it. No
// strong reference is held during the pause, so the service can be destroyed meanwhile.
QCoro::Task<void> SecurityService::start_sas_if_idle(std::weak_ptr<SecurityService> weak, Flow flow) {
    std::chrono::milliseconds delay{1500};
    if (auto self = weak.lock()) delay = self->start_sas_delay_;
    co_await QCoro::sleepFor(delay);
    auto self = weak.lock();
    // The other device started a method meanwhile, or the flow ended or was replaced.
    if (!self || flow != self->current_ || flow->state() != VerificationState::Ready) co_return;
    logger()->info("подтверждение: начинаем сверку сами");
    auto started = co_await self->verification_->start_sas(flow);
    if (!started) {
        logger()->warn("подтверждение: сверка не начата: {}", started.error().display());
        // The slot may have changed during the wait for start_sas; fail_flow checks that itself.
        self->fail_flow(flow, verification_failure_text(started.error()));
    }
}

// A QCoro task runs in its caller until it first suspends, so without the zero sleep accept_sas
// would be called within on_change. The state is checked afterwards because the flow may have
// moved on by then.
QCoro::Task<void> SecurityService::accept_started_sas(std::weak_ptr<SecurityService> weak, Flow flow) {
    // Not from inside the library's own change callback.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    auto self = weak.lock();
    if (!self || flow != self->current_ || flow->state() != VerificationState::SasStarted) co_return;
    auto accepted = co_await self->verification_->accept_sas(flow);
    if (!accepted) {
        logger()->warn("подтверждение: сверка не принята: {}", accepted.error().display());
        self->fail_flow(flow, verification_failure_text(accepted.error()));
    }
}

// Cancels a flow without touching current_, so callers empty or refill the slot first, or pass a
// flow that never held it. A cancellation that fails is only logged.
QCoro::Task<void> SecurityService::cancel_flow(Flow flow) {
    auto self = shared_from_this();
    // Not from inside the library's own change callback.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // The flow may have ended during the sleep, and then there is nothing left to cancel.
    if (!running(flow)) co_return;
    auto cancelled = co_await verification_->cancel(flow);
    if (!cancelled) logger()->info("подтверждение: отмена не отправлена: {}", cancelled.error().display());
}

QCoro::Task<Result<void>> SecurityService::recover_with_key(mx::SecretString key) {
    auto self = shared_from_this();
    // White space around a pasted key, such as a trailing line break, is not part of it.
    std::string trimmed = unicode::trim_white_space(key.view());
    auto secret = mx::SecretString::take(trimmed);
    auto recovered = co_await recovery_->recover(std::move(secret));
    if (!recovered) {
        logger()->info("подтверждение: ключ восстановления не подошёл: {}", recovered.error().display());
        // The caller gets only the fragment meant for the person; the library's own text stays in
        // the log line above.
        co_return fail(recovery_failure_text(recovered.error()));
    }
    co_return Result<void>{};
}

// Returns the id by which the dialog names this flow in later calls. Client, user id and device id
// must all be present, and the checks come before the slot is touched, so a refusal here leaves a
// running verification as it is.
QCoro::Task<Result<std::string>> SecurityService::request_self_verification() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || !client->user_id() || !client->device_id()) co_return fail(kNoSession);
    const std::string me = client->user_id()->str();
    const std::string mine = client->device_id()->str();
    // Without our published identity the other device could not vouch for this one.
    if (!e2ee_->machine().own_cross_signing_published()) co_return fail(kNoIdentity);
    // A verification still running is replaced: the other side learns it is over.
    if (Flow old = std::exchange(current_, nullptr); running(old)) co_await cancel_flow(old);
    // This list serves only the log line below; a device without a name appears as its id followed
    // by (?).
    std::string devices;
    for (const auto& device : e2ee_->machine().user_devices(me)) {
        if (device.device_id == mine) continue;
        if (!devices.empty()) devices += ", ";
        devices += device.device_id + " (" + device.display_name.value_or("?") + ")";
    }
    logger()->info("подтверждение: запрос другим своим устройствам: [{}]", devices);
    auto requested = co_await verification_->request_own_verification();
    if (!requested) co_return fail(user_failure(requested.error()));
    Flow flow = *requested;
    logger()->info("подтверждение: запрос отправлен: {}", flow->flow_id());
    // An incoming request can take the slot while ours is being sent. The newest own request wins
    // and the other is cancelled, unless the slot already holds this same flow.
    if (Flow old = std::exchange(current_, flow); running(old) && old != flow) (void)cancel_flow(old);
    reported_state_ = static_cast<int>(flow->state());
    // A state the flow reached before it took the slot.
    on_change(flow);
    co_return flow->flow_id();
}

QCoro::Task<Result<void>> SecurityService::accept_incoming_request(std::string flow_id) {
    auto self = shared_from_this();
    // The local copy keeps the flow alive if the slot changes during the wait. Comparing ids stops
    // an answer meant for an earlier request from accepting a newer one.
    Flow flow = current_;
    if (!flow || flow->flow_id() != flow_id) co_return fail(kRequestGone);
    auto accepted = co_await verification_->accept(flow);
    // The flow keeps its slot after a failure, so the same request can be accepted again.
    if (!accepted) co_return fail(user_failure(accepted.error()));
    co_return Result<void>{};
}

QCoro::Task<Result<void>> SecurityService::confirm_sas(std::string flow_id, bool matches) {
    auto self = shared_from_this();
    Flow flow = current_;
    if (!flow || flow->flow_id() != flow_id) co_return fail(kSasGone);
    // Success means only that the answer was handled; Confirmed, Done and Cancelled reach the
    // dialog through on_change.
    auto answered = matches ? co_await verification_->confirm(flow) : co_await verification_->mismatch(flow);
    if (!answered) co_return fail(user_failure(answered.error()));
    co_return Result<void>{};
}

QCoro::Task<void> SecurityService::cancel_verification(std::string flow_id) {
    auto self = shared_from_this();
    Flow flow;
    // Taking the flow out of the slot first keeps on_change from reporting a cancellation the
    // person asked for as a failure. An id that is not the current one is looked up in the library
    // instead.
    if (current_ && (flow_id.empty() || current_->flow_id() == flow_id)) flow = std::exchange(current_, nullptr);
    else if (auto client = client_.lock(); client && client->user_id() && !flow_id.empty())
        flow = verification_->get_request(client->user_id()->str(), flow_id);
    // Also covers an id that led to no flow and one whose flow has already ended.
    if (!running(flow)) co_return;
    auto cancelled = co_await verification_->cancel(flow);
    if (!cancelled) logger()->info("подтверждение: отмена не отправлена: {}", cancelled.error().display());
}

}  // namespace kivo::security
