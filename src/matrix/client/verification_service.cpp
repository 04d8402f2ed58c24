/*
 * Drives device and user verification, and the exchange of secrets and room keys between our own
 * devices that verification makes possible. To-device events and picked room events share one
 * queue, which a single coroutine drains in order; a step changes a flow, and flush then sends
 * what the flow has queued. When a flow with our own user ends, flush records the device as
 * trusted, which lets secrets and room keys be asked for and given. A timer expires flows and
 * retries key requests kept from devices that were not trusted yet. Nothing here takes a lock; the
 * shared maps rely on running in one event loop.
 */
#include "matrix/client/verification_service.h"

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/wake.h"
#include "matrix/client/room.h"
#include "matrix/core/random.h"
#include "matrix/crypto/identity.h"
#include "matrix/crypto/machine/devices.h"
#include "matrix/crypto/secret_storage.h"

namespace mx {

namespace {

using http::Endpoint;
using http::Method;

std::shared_ptr<spdlog::logger> logger() {
    static auto l = kivo::log::get("kivo::matrix::verification");
    return l;
}

Error cancelled() { return make_error(ErrorKind::Cancelled, "client shut down"); }

// Bounds the memory that requests from untrusted devices can take; handle_key_request drops one
// entry before adding another once this size is reached.
constexpr std::size_t kMaxDeferredKeyRequests = 200;
// A request renewed for the same devices this recently is not renewed again.
constexpr std::int64_t kAskAgainAfterMs = 10000;

std::vector<std::string> gossiped_names() {
    return {crypto::kMasterSecret, crypto::kSelfSigningSecret, crypto::kUserSigningSecret, crypto::kBackupSecret};
}

}  // namespace

// The client is held weakly, so this service does not keep it alive. That is why the methods lock
// it and give up when it is gone or shut down.
VerificationService::VerificationService(std::shared_ptr<Client> client, std::shared_ptr<E2eeDriver> e2ee,
                                         std::shared_ptr<Recovery> recovery)
    : client_(client), e2ee_(std::move(e2ee)), recovery_(std::move(recovery)) {}

VerificationService::~VerificationService() = default;

// Gives back our own master key only when the flow was with our own user and the key it proved
// equals the one we know. If own_master is empty and the flow proved "abc", the two optionals
// differ and the result is empty, so a key we have not looked up is not signed on the word of the
// flow alone.
std::optional<std::string> own_master_to_trust(const crypto::VerificationOutcome& result, std::string_view own_user,
                                               const std::optional<std::string>& own_master) {
    if (result.user_id != own_user || !result.master_key || result.master_key != own_master) return std::nullopt;
    return result.master_key;
}

// Two steps are needed because weak pointers to the object exist only once a shared_ptr owns it,
// which is not yet so in the constructor. The callbacks capture that weak pointer: a strong one
// would let the driver, the observer or the service's own timer keep the service alive.
std::shared_ptr<VerificationService> VerificationService::start(std::shared_ptr<Client> client,
                                                                std::shared_ptr<E2eeDriver> e2ee,
                                                                std::shared_ptr<Recovery> recovery) {
    std::shared_ptr<VerificationService> self(new VerificationService(client, e2ee, std::move(recovery)));
    std::weak_ptr<VerificationService> weak = self;
    e2ee->on_to_device([weak](const std::vector<json>& events) {
        if (auto s = weak.lock()) s->enqueue(events);
    });
    e2ee->on_missing_room_keys([weak](const std::vector<E2eeDriver::MissingRoomKey>& missing) {
        if (auto s = weak.lock()) s->request_room_keys(missing);
    });
    self->room_events_ = std::make_shared<Client::RoomEventsObserver>(
        [weak](const std::string& room, const std::vector<std::shared_ptr<const json>>& events) {
            if (auto s = weak.lock()) s->enqueue_room(room, events);
        });
    client->add_room_events_observer(self->room_events_);
    // Becoming verified by another route than a flow in this service must also renew the open key
    // requests, so the state is followed separately.
    if (self->recovery_) follow_own_state(weak, self->recovery_->own_state().subscribe());
    self->timer_ = std::make_unique<QTimer>();
    self->timer_->setInterval(1000);
    QObject::connect(self->timer_.get(), &QTimer::timeout, [weak] {
        if (auto s = weak.lock()) s->tick();
    });
    self->timer_->start();
    return self;
}

// Reads own_master_ as it stands and does no lookup. Callers therefore run peer_identity for our
// own user first when it is unset; otherwise the flow starts without our master key. With the
// client gone the keys come back empty.
crypto::OwnVerificationKeys VerificationService::own_keys() const {
    auto client = client_.lock();
    crypto::OwnVerificationKeys k;
    if (!client) return k;
    k.user_id = client->user_id()->str();
    k.device_id = client->device_id()->str();
    k.ed25519 = e2ee_->machine().identity_keys().ed25519;
    k.master_key = own_master_;
    return k;
}

// Asks the server afresh on each call, so a flow starts from current keys and not from a cached
// list. A query for our own user has a side effect that other methods count on: it fills
// own_master_.
QCoro::Task<Result<crypto::PeerIdentity>> VerificationService::peer_identity(std::string user_id) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    // An empty device list in a keys query means all devices of that user.
    json body{{"device_keys", {{user_id, json::array()}}}};
    auto endpoint = Endpoint::client_v3({"keys", "query"});
    auto answer = co_await client->send_raw(Method::Post, std::move(endpoint), std::move(body));
    if (!answer) co_return std::unexpected(answer.error().context("keys query"));
    // The pointer leads into the answer, which stays in this coroutine's frame. It is null when
    // the server left out the field or the user, and the identity is then parsed from whatever
    // parts exist.
    auto member = [&](const char* field) -> const json* {
        const json* all = get_object(*answer, field);
        return all ? get_object(*all, user_id) : nullptr;
    };
    crypto::PeerIdentity peer;
    peer.user_id = user_id;
    // A device whose keys do not parse is left out, so it counts as unknown later and
    // request_device_verification refuses it.
    if (const json* devices = member("device_keys"))
        for (const auto& [id, keys] : devices->items())
            if (auto d = crypto::parse_device_keys(user_id, id, keys)) peer.devices[id] = d->ed25519;
    if (auto identity = crypto::parse_user_identity(user_id, member("master_keys"), member("self_signing_keys"),
                                                    member("user_signing_keys"))) {
        peer.master_key = identity->master.public_key;
        peer.cross_signing_keys = identity->all_keys();
        if (user_id == client->user_id()->str()) own_master_ = identity->master.public_key;
    }
    co_return peer;
}

// Sends the same content to each named device of one user in a single request. For devices A and B
// the body is messages, then the user, then A and B with equal content. The entry "*" stands for
// all of the user's devices.
QCoro::Task<Result<void>> VerificationService::send_to_device(std::string type, std::string user_id,
                                                              std::vector<std::string> devices, json content) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    json per_device = json::object();
    for (const auto& d : devices) per_device[d] = content;
    json body{{"messages", {{user_id, per_device}}}};
    // The transaction id lets the server recognise a repeat of the same request, so each call
    // draws a new one; a reused id could make the server drop a different message.
    std::string txn = random_url_safe(16);
    auto endpoint = Endpoint::client_v3({"sendToDevice", type, txn});
    auto sent = co_await client->send_raw(Method::Put, std::move(endpoint), std::move(body));
    if (!sent) co_return std::unexpected(sent.error().context("send " + type));
    co_return Result<void>{};
}

// An awaitable that lets one flush per flow send at a time. An entry in the map means that a flush
// holds the turn: try_emplace succeeds for the first, which goes on without suspending, and fails
// for later ones, which queue up. The flow's address serves as the key, and stays valid because a
// waiting flush holds the flow in its own frame.
class VerificationService::SendTurn {
public:
    SendTurn(std::map<const crypto::Verification*, Turns>& turns, const crypto::Verification* flow)
        : turns_(turns), flow_(flow) {}
    // The first flush of a flow goes at once and marks the flow as sending.
    bool await_ready() { return turns_.try_emplace(flow_).second; }
    // Runs only when the entry existed already, so the index operator finds it and does not create
    // one. Handles are taken from the front in end_send_turn, which gives first come, first
    // served.
    void await_suspend(std::coroutine_handle<> h) { turns_[flow_].waiting.push_back(h); }
    void await_resume() const noexcept {}

private:
    std::map<const crypto::Verification*, Turns>& turns_;
    const crypto::Verification* flow_;
};

VerificationService::SendTurn VerificationService::send_turn(const crypto::Verification* flow) {
    return SendTurn(send_turns_, flow);
}

// While someone waits, the entry stays in the map and only the front handle leaves. A flush that
// arrives between the post and the resume thus still finds the turn taken and queues behind. With
// flushes B and C waiting, B is resumed and the entry keeps C; it is erased when the last one
// ends.
void VerificationService::end_send_turn(const crypto::Verification* flow) {
    auto it = send_turns_.find(flow);
    if (it == send_turns_.end()) return;
    if (it->second.waiting.empty()) {
        send_turns_.erase(it);
        return;
    }
    // The turn passes to the next flush, resumed from the event loop rather than inside this one.
    auto next = it->second.waiting.front();
    it->second.waiting.pop_front();
    // If the mailbox refuses the post, the waiter is resumed right here, since otherwise its
    // coroutine would stay suspended for good and the flow could send nothing more.
    if (!kivo::detail::current_mailbox()->post([next] { next.resume(); })) next.resume();
}

// Sends what a flow has queued and, once the flow is done, does the follow-up work. Callers change
// the flow first and flush after. It holds the service and the flow across its suspensions, so
// either may be let go elsewhere meanwhile.
QCoro::Task<Result<void>> VerificationService::flush(Flow flow) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    struct Busy {
        int& n;
        explicit Busy(int& c) : n(c) { ++n; }
        ~Busy() { --n; }
    } busy(sending_);
    co_await send_turn(flow.get());
    // Declared after the wait, so the turn is given back only by a flush that got it, on whatever
    // path it leaves. It is destroyed before self, which keeps the service pointer valid during
    // the call.
    struct TurnEnd {
        VerificationService* service;
        const crypto::Verification* flow;
        ~TurnEnd() { service->end_send_turn(flow); }
    } turn_end{this, flow.get()};
    Result<void> outcome;
    // Taken only with the turn in hand. If flush A is still sending messages 1 and 2 when a later
    // step queues message 3, flush B waits and message 3 goes out last; sent at once, it could
    // overtake them and the other side would see the steps in the wrong order.
    for (auto& m : flow->take_outgoing()) {
        if (flow->room_id()) {
            bool is_request = m.type == "m.room.message";
            auto sent = co_await send_to_room(*flow->room_id(), m.type, std::move(m.content));
            if (!sent) {
                // A failed send does not stop the rest. The first error is kept and returned, and
                // later ones do not replace it.
                if (outcome) outcome = std::unexpected(sent.error());
                continue;
            }
            // The request's event id names the flow from now on.
            if (is_request && flow->flow_id().empty()) {
                flow->request_sent(*sent);
                flows_[{flow->other_user(), *sent}] = flow;
            }
            continue;
        }
        auto sent = co_await send_to_device(m.type, flow->other_user(), m.to_devices, m.content);
        if (!sent && outcome) outcome = sent;
    }
    std::string me = client->user_id()->str();
    // Later flushes of a finished flow come through here as well. The flow is marked before the
    // first suspension below, so signing and asking happen once per flow.
    if (flow->is_done() && !finished_.count(flow) && flow->outcome()) {
        finished_.insert(flow);
        const auto& result = *flow->outcome();
        if (result.user_id == me) {
            // Recorded before anything is requested: request_secrets opens sessions to the devices
            // in this set, and trusted_own_device accepts an answer from one even while its
            // cross-signing is not known here yet.
            sas_verified_devices_.insert(result.device_id);
            if (auto master = own_master_to_trust(result, me, own_master_)) {
                auto trusted = co_await recovery_->trust_own_master(*master, result.device_id);
                if (!trusted) logger()->warn("verified device not signed: {}", trusted.error().display());
            }
            auto asked = co_await request_secrets();
            if (!asked) logger()->warn("secret request failed: {}", asked.error().display());
            // The other device trusts us now: it answers what it ignored before.
            co_await request_room_keys_again();
        } else if (result.master_key && recovery_->holds_user_signing_key()) {
            auto signed_master = co_await recovery_->sign_user_master(result.user_id, *result.master_key);
            if (!signed_master) logger()->warn("master key not signed: {}", signed_master.error().display());
        }
    }
    // Told after the sends and follow-up work, and also when a send failed, so the listener sees
    // the flow's state in either case.
    if (on_change_) on_change_(flow);
    co_return outcome;
}

// Starts a drain only when none is running. Events that arrive while one is suspended just join
// the queue, so two events are not handled at the same time and a verification step does not
// overtake the one before it.
void VerificationService::enqueue(const std::vector<json>& events) {
    for (const auto& e : events) queue_.push_back(e);
    if (!draining_) {
        draining_ = true;
        drain(weak_from_this());
    }
}

// Takes a weak pointer and locks it anew for each event. The service is held while an event is
// handled, but a waiting queue alone does not keep it alive.
QCoro::Task<void> VerificationService::drain(std::weak_ptr<VerificationService> weak) {
    while (true) {
        auto self = weak.lock();
        if (!self) co_return;
        if (self->queue_.empty()) {
            // No suspension lies between the empty check and clearing the flag, so an event cannot
            // slip in and be left without a drain.
            self->draining_ = false;
            co_return;
        }
        json event = std::move(self->queue_.front());
        self->queue_.pop_front();
        co_await self->handle(std::move(event));
    }
}

// Sorts one queued event by kind. Verification steps are handled here; room events, secrets and
// room keys go to their own handlers.
QCoro::Task<void> VerificationService::handle(json event) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    auto type = get_string(event, "type").value_or("");
    auto sender = get_string(event, "sender").value_or("");
    // Events without a content object stop here. The handlers below index event["content"]
    // directly and depend on this check.
    const json* content_ptr = get_object(event, "content");
    if (!content_ptr) co_return;
    json content = *content_ptr;
    std::int64_t now = client->clock().now_ms();
    // enqueue_room puts the room id on the events it picks, which marks them as in-room. This test
    // comes before those on the type because both transports share the m.key.verification names
    // but name their flows differently: by transaction id here, by event id in a room.
    if (get_string(event, "room_id")) co_return co_await handle_room_event(std::move(event));
    if (type == "m.secret.request") co_return co_await handle_secret_request(std::move(event));
    if (type == "m.secret.send") co_return co_await handle_secret_send(std::move(event));
    if (type == "m.room_key_request") co_return co_await handle_key_request(std::move(event));
    if (type == "m.forwarded_room_key") co_return co_await handle_forwarded_key(std::move(event));
    if (!type.starts_with("m.key.verification.")) co_return;
    auto flow_id = get_string(content, "transaction_id");
    if (!flow_id) co_return;
    if (type == "m.key.verification.request") {
        // Our MAC covers our master key too, so it must be known before the flow begins.
        if (!own_master_ && sender != client->user_id()->str()) (void)co_await peer_identity(client->user_id()->str());
        auto peer = co_await peer_identity(sender);
        if (!peer) co_return;
        auto ts = get_int(content, "timestamp").value_or(0);
        auto made = crypto::Verification::from_request(own_keys(), std::move(*peer), sender, content, *flow_id, ts,
                                                       now);
        if (!made) {
            logger()->info("verification request ignored: {}", made.error().display());
            co_return;
        }
        Flow flow(std::move(*made));
        // A new request from a device replaces the one it still has open.
        for (auto& [key, old] : flows_)
            if (key.first == sender && old->other_device() == flow->other_device() && !old->is_done() &&
                !old->is_cancelled()) {
                old->cancel(crypto::cancel_code::kUser, "Replaced by a new request");
                (void)co_await flush(old);
            }
        // Stored before the flush suspends, so that lookups by sender and transaction id can find
        // the flow from then on.
        flows_[{sender, *flow_id}] = flow;
        (void)co_await flush(flow);
        // Creating or sending may leave the flow cancelled, and such a request is not shown to the
        // user.
        if (!flow->is_cancelled() && on_request_) on_request_(flow);
        co_return;
    }
    auto it = flows_.find({sender, *flow_id});
    // The sender may still believe in a flow we do not have, for example after a restart. Where a
    // reply is called for, it goes out without creating a flow here.
    if (it == flows_.end()) {
        if (auto reply = crypto::unknown_transaction_reply(type, sender, content))
            (void)co_await send_to_device(reply->type, sender, reply->to_devices, reply->content);
        co_return;
    }
    Flow flow = it->second;
    flow->receive(type, sender, content, now);
    (void)co_await flush(flow);
}

// Picks verification events out of a room's timeline and hands them to the same queue as to-device
// events. Encrypted ones must be decrypted first, since their real type is hidden.
void VerificationService::enqueue_room(const std::string& room_id,
                                       const std::vector<std::shared_ptr<const json>>& events) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) return;
    std::string me = client->user_id()->str();
    std::int64_t now = client->clock().now_ms();
    auto is_verification = [](const std::string& type, const json& content) {
        return type.starts_with("m.key.verification.") ||
               (type == "m.room.message" && get_string(content, "msgtype") == "m.key.verification.request");
    };
    std::vector<json> picked;
    std::vector<json> encrypted;
    for (const auto& shared : events) {
        const json& ev = *shared;
        auto type = get_string(ev, "type");
        auto sender = get_string(ev, "sender");
        auto ts = get_int(ev, "origin_server_ts");
        const json* content = get_object(ev, "content");
        // Our own messages come back too; anything older than a flow may live is of no use.
        if (!type || !sender || !ts || !content || !get_string(ev, "event_id") || *sender == me) continue;
        // Checked before decryption, so that loading old history does not cost a decryption for
        // each event that could no longer matter.
        if (now - *ts > crypto::kVerificationTimeoutMs) continue;
        if (*type == "m.room.encrypted") encrypted.push_back(ev);
        else if (is_verification(*type, *content)) picked.push_back(ev);
    }
    if (!encrypted.empty()) {
        // Results line up with the input by index, which is what lets the loop go back to
        // encrypted[i] for the clear part. An event that could not be decrypted has an empty slot
        // and is skipped.
        auto decrypted = e2ee_->decrypt_room_events_now(room_id, encrypted);
        for (std::size_t i = 0; i < decrypted.size(); ++i) {
            if (!decrypted[i]) continue;
            json ev = std::move(decrypted[i]->event);
            auto type = get_string(ev, "type").value_or("");
            const json* content = get_object(ev, "content");
            if (!content || !is_verification(type, *content)) continue;
            // The relation stays in the clear; the payload may leave it out.
            const json* wire = get_object(encrypted[i], "content");
            const json* relation = wire ? get_object(*wire, "m.relates_to") : nullptr;
            // A relation inside the encrypted payload wins; the clear one only fills a gap.
            // Without any relation a step could not be matched to its flow.
            if (relation && !get_object(*content, "m.relates_to")) ev["content"]["m.relates_to"] = *relation;
            picked.push_back(std::move(ev));
        }
    }
    // Set on plain and decrypted events alike, replacing any value they carried, so the room is
    // the one the events were delivered for. handle relies on it to choose the in-room path.
    for (auto& ev : picked) ev["room_id"] = room_id;
    if (!picked.empty()) enqueue(picked);
}

// The in-room counterpart of the to-device branch in handle. A request is an ordinary room message
// and its own event id names the flow; later steps point back to that id in m.relates_to.
QCoro::Task<void> VerificationService::handle_room_event(json event) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    std::string room_id = get_string(event, "room_id").value_or("");
    std::string type = get_string(event, "type").value_or("");
    std::string sender = get_string(event, "sender").value_or("");
    std::string event_id = get_string(event, "event_id").value_or("");
    const json* content = get_object(event, "content");
    if (!content) co_return;
    std::int64_t now = client->clock().now_ms();
    if (type == "m.room.message") {
        // Without this check a repeated event would put a fresh flow in the place of one that may
        // be halfway through.
        if (flows_.count({sender, event_id})) co_return;  // seen already (a repeated sync)
        if (!own_master_) (void)co_await peer_identity(client->user_id()->str());
        auto peer = co_await peer_identity(sender);
        if (!peer) co_return;
        auto ts = get_int(event, "origin_server_ts").value_or(0);
        auto made = crypto::Verification::from_request(own_keys(), std::move(*peer), sender, *content, event_id, ts,
                                                       now, room_id);
        if (!made) {
            logger()->info("in-room verification request ignored: {}", made.error().display());
            co_return;
        }
        Flow flow(std::move(*made));
        flows_[{sender, event_id}] = flow;
        (void)co_await flush(flow);
        if (!flow->is_cancelled() && on_request_) on_request_(flow);
        co_return;
    }
    const json* relation = get_object(*content, "m.relates_to");
    auto flow_id = relation ? get_string(*relation, "event_id") : std::nullopt;
    if (!flow_id) co_return;
    // Our own messages were filtered out earlier, so the sender is the other user and matches the
    // key that flush stores for flows we began. The room must match too: a step sent in one room
    // cannot drive a flow held in another.
    auto it = flows_.find({sender, *flow_id});
    // Unknown flows in a room are someone else's: nothing to answer.
    if (it == flows_.end() || it->second->room_id() != room_id) co_return;
    Flow flow = it->second;
    flow->receive(type, sender, *content, now);
    (void)co_await flush(flow);
}

// Sends one event to a room, encrypted when the room is, and returns its event id. An id that does
// not parse and a room we do not know both end as a null room, and give the same error as a room
// that is not joined.
QCoro::Task<Result<std::string>> VerificationService::send_to_room(std::string room_id, std::string type,
                                                                   json content) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    auto id = RoomId::parse(room_id);
    auto room = id ? client->get_room(*id) : nullptr;
    if (!room || room->state() != RoomState::Joined) co_return fail(ErrorKind::WrongRoomState, "not in the room");
    std::string wire_type = type;
    json body = content;
    if (room->info() && room->info()->is_encrypted()) {
        auto encrypted = co_await e2ee_->encrypt_room_event(room_id, e2ee_->room_key_recipients(room_id),
                                                            e2ee_->room_settings(room_id), type, content);
        if (!encrypted) co_return std::unexpected(encrypted.error().context("send " + type));
        // The relation stays readable for the server and the other side.
        if (const json* relation = get_object(content, "m.relates_to")) (*encrypted)["m.relates_to"] = *relation;
        // The real type is now inside the ciphertext, so the outer event must carry the encrypted
        // type. Error texts still use the real one, which says which step failed.
        wire_type = "m.room.encrypted";
        body = std::move(*encrypted);
    }
    auto endpoint = Endpoint::client_v3({"rooms", room_id, "send", wire_type, random_url_safe(16)});
    auto sent = co_await client->send_raw(Method::Put, std::move(endpoint), std::move(body));
    if (!sent) co_return std::unexpected(sent.error().context("send " + type));
    auto event_id = get_string(*sent, "event_id");
    // flush takes this id as the name of a new flow, so an answer without a valid one is an error,
    // although the server did accept the message.
    if (!event_id || !EventId::parse(*event_id)) co_return fail(ErrorKind::Json, "send " + type + ": no event id");
    co_return *event_id;
}

// Begins a flow with another user in a room. It has no id until the server has accepted the
// request, so it is created with an empty one; flush then sets the event id and stores the flow.
// If sending fails, the flow is not stored and the caller gets the error.
QCoro::Task<Result<VerificationService::Flow>> VerificationService::request_verification_in_room(std::string room_id,
                                                                                                 std::string user_id) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    if (user_id == client->user_id()->str())
        co_return fail(ErrorKind::InvalidState, "our own devices verify over to-device messages");
    if (!own_master_) (void)co_await peer_identity(client->user_id()->str());
    auto peer = co_await peer_identity(user_id);
    if (!peer) co_return std::unexpected(peer.error());
    Flow flow(crypto::Verification::request(own_keys(), std::move(*peer), {}, "", client->clock().now_ms(), room_id));
    auto sent = co_await flush(flow);
    if (!sent) co_return std::unexpected(sent.error());
    co_return flow;
}

// Begins a flow with our own other devices over to-device messages. The request goes to each of
// them under one flow id, so whichever answers can take it up.
QCoro::Task<Result<VerificationService::Flow>> VerificationService::request_own_verification() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    // A query for ourselves serves two ends: it lists the devices to ask, and it fills
    // own_master_, which own_keys reads when the flow is built below.
    auto peer = co_await peer_identity(me);
    if (!peer) co_return std::unexpected(peer.error());
    std::vector<std::string> devices;
    for (const auto& [id, _] : peer->devices)
        if (id != client->device_id()->str()) devices.push_back(id);
    if (devices.empty()) co_return fail(ErrorKind::NotFound, "no other device to verify with");
    std::string flow_id = random_url_safe(24);
    Flow flow(crypto::Verification::request(own_keys(), std::move(*peer), devices, flow_id, client->clock().now_ms()));
    // For to-device flows the id is chosen here, so the flow can be stored before the request
    // leaves and an early answer finds it.
    flows_[{me, flow_id}] = flow;
    auto sent = co_await flush(flow);
    if (!sent) co_return std::unexpected(sent.error());
    co_return flow;
}

// Like request_own_verification, but for one named device of any user. The device must appear in
// the fresh query, so one that has been removed or has unreadable keys gives NotFound before
// anything is sent.
QCoro::Task<Result<VerificationService::Flow>> VerificationService::request_device_verification(std::string user_id,
                                                                                                std::string device_id) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    // When the target is our own user, the query that follows fills own_master_ anyway, so the
    // extra one is skipped.
    if (!own_master_ && user_id != client->user_id()->str()) (void)co_await peer_identity(client->user_id()->str());
    auto peer = co_await peer_identity(user_id);
    if (!peer) co_return std::unexpected(peer.error());
    if (!peer->devices.count(device_id)) co_return fail(ErrorKind::NotFound, "unknown device");
    std::string flow_id = random_url_safe(24);
    std::vector<std::string> devices{device_id};
    Flow flow(crypto::Verification::request(own_keys(), std::move(*peer), devices, flow_id, client->clock().now_ms()));
    flows_[{user_id, flow_id}] = flow;
    auto sent = co_await flush(flow);
    if (!sent) co_return std::unexpected(sent.error());
    co_return flow;
}

VerificationService::Flow VerificationService::get_request(const std::string& user_id,
                                                           const std::string& flow_id) const {
    auto it = flows_.find({user_id, flow_id});
    return it == flows_.end() ? nullptr : it->second;
}

// Runs one user action on the flow and sends what it produced. When the step refuses, for example
// because it does not fit the flow's state, its error is returned and no flush happens. The public
// actions below differ only in the member function they pass.
QCoro::Task<Result<void>> VerificationService::user_step(Flow flow,
                                                         Result<void> (crypto::Verification::*step)(std::int64_t)) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client) co_return std::unexpected(cancelled());
    auto r = ((*flow).*step)(client->clock().now_ms());
    if (!r) co_return r;
    co_return co_await flush(flow);
}

QCoro::Task<Result<void>> VerificationService::accept(Flow flow) {
    return user_step(std::move(flow), &crypto::Verification::accept);
}

QCoro::Task<Result<void>> VerificationService::start_sas(Flow flow) {
    return user_step(std::move(flow), &crypto::Verification::start_sas);
}

QCoro::Task<Result<void>> VerificationService::accept_sas(Flow flow) {
    return user_step(std::move(flow), &crypto::Verification::accept_sas);
}

QCoro::Task<Result<void>> VerificationService::confirm(Flow flow) {
    return user_step(std::move(flow), &crypto::Verification::confirm);
}

QCoro::Task<Result<void>> VerificationService::mismatch(Flow flow) {
    auto self = shared_from_this();
    flow->mismatch();
    co_return co_await flush(flow);
}

QCoro::Task<Result<void>> VerificationService::cancel(Flow flow) {
    auto self = shared_from_this();
    flow->cancel();
    co_return co_await flush(flow);
}

// Runs once a second on the timer. Work started here is not awaited, so a slow send does not hold
// up the rest of the round.
void VerificationService::tick() {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) return;
    std::int64_t now = client->clock().now_ms();
    for (auto it = deferred_key_requests_.begin(); it != deferred_key_requests_.end();) {
        // These names refer into the map entry. That is why the event is copied before the entry
        // is erased, and handled only after that. A request kept from a device that is verified
        // five seconds later is answered by the next tick, about a second after at most.
        const auto& [received, event] = it->second;
        const json* content = get_object(event, "content");
        auto device = content ? get_string(*content, "requesting_device_id").value_or("") : std::string();
        if (now - received > crypto::kVerificationTimeoutMs) {
            it = deferred_key_requests_.erase(it);
        } else if (trusted_own_device(device)) {
            json ready = event;
            it = deferred_key_requests_.erase(it);
            handle_key_request(std::move(ready));
        } else {
            ++it;
        }
    }
    for (auto& [key, flow] : flows_) {
        // Compares the state before and after, so a timeout is flushed once. An open flow that
        // tick cancels is sent; on the next round it counts as closed already and is left alone.
        bool was_open = !flow->is_done() && !flow->is_cancelled();
        flow->tick(now);
        if (was_open && flow->is_cancelled()) flush(flow);
    }
}

// The single test for whether one of our devices may get or give secrets and keys. A device
// verified by a flow in this run counts at once, before its cross-signature shows up in the device
// list; for others that list decides. An unknown device, or a client that is gone, gives false.
bool VerificationService::trusted_own_device(const std::string& device_id) const {
    auto client = client_.lock();
    if (!client) return false;
    if (sas_verified_devices_.count(device_id)) return true;
    for (const auto& d : e2ee_->machine().user_devices(client->user_id()->str()))
        if (d.device_id == device_id) return d.cross_signed;
    return false;
}

// Asks our other devices for the secrets we lack, and sends nothing when we have them all. Answers
// come later through handle_secret_send, matched by request id.
QCoro::Task<Result<void>> VerificationService::request_secrets() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    std::string my_device = client->device_id()->str();
    std::vector<std::string> missing;
    for (const std::string& name : gossiped_names())
        if (!recovery_->secret_for_gossip(name)) missing.push_back(name);
    if (missing.empty()) co_return Result<void>{};
    // A device without an Olm session to us queues our requests and answers only after its next
    // sync, which may be a whole long-poll later. A session it gets from us first, in the same
    // batch, lets it answer at once.
    const std::set<std::string> verified = sas_verified_devices_;
    // The set is copied because another flow may add to it while a send is suspended. A session
    // that cannot be opened is only logged: the request is still worth sending, just answered
    // later.
    for (const auto& device : verified) {
        if (device == my_device) continue;
        auto opened = co_await e2ee_->send_encrypted_to_device(me, device, "m.dummy", json::object());
        if (!opened) logger()->info("no Olm session opened to {}: {}", device, opened.error().display());
    }
    for (const std::string& name : missing) {
        std::string request_id = random_url_safe(16);
        // Noted before the send, so an answer that comes in while the send is suspended is
        // recognised. The note also fixes which secret the id stands for, as the answer does not
        // name it.
        secret_requests_[request_id] = name;
        json content{
            {"name", name}, {"action", "request"}, {"requesting_device_id", my_device}, {"request_id", request_id}};
        std::vector<std::string> everyone{"*"};
        auto sent = co_await send_to_device("m.secret.request", me, std::move(everyone), std::move(content));
        if (!sent) co_return sent;
    }
    co_return Result<void>{};
}

// Gives one of our secrets to another of our devices. Trust is checked before the secret is looked
// up, and the reply travels only over an encrypted Olm message, not as a plain to-device event.
QCoro::Task<void> VerificationService::handle_secret_request(json event) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    std::string me = client->user_id()->str();
    const json& content = event["content"];
    auto sender = get_string(event, "sender");
    auto action = get_string(content, "action");
    auto name = get_string(content, "name");
    auto device = get_string(content, "requesting_device_id");
    auto request_id = get_string(content, "request_id");
    // Only our own devices that we trust, never other users.
    if (sender != me || action != "request" || !name || !device || !request_id) co_return;
    if (*device == client->device_id()->str() || !trusted_own_device(*device)) {
        logger()->info("secret request from an untrusted device ignored");
        co_return;
    }
    // A secret we do not hold gets no reply, since another device may still answer the same
    // request.
    auto secret = recovery_->secret_for_gossip(*name);
    if (!secret) co_return;
    json reply{{"request_id", *request_id}, {"secret", std::string(secret->view())}};
    auto sent = co_await e2ee_->send_encrypted_to_device(me, *device, "m.secret.send", std::move(reply));
    if (!sent) logger()->warn("secret not sent: {}", sent.error().display());
}

// Accepts a secret only if three things hold: it came through Olm from our own user, the sending
// device is trusted, and we asked for it under this request id. Failing any of them, it is dropped
// before recovery sees it.
QCoro::Task<void> VerificationService::handle_secret_send(json event) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    std::string me = client->user_id()->str();
    const json* olm = get_object(event, "olm");
    const json& content = event["content"];
    auto request_id = get_string(content, "request_id");
    auto secret = get_string(content, "secret");
    if (!olm || get_string(event, "sender") != me || !request_id || !secret) {
        logger()->info("secret dropped: not an Olm message from our own user");
        co_return;
    }
    auto sender_key = get_string(*olm, "sender_key").value_or("");
    std::optional<std::string> device;
    // The device is found by the Curve25519 key of the Olm message, not by a device id in the
    // content, which the sender could fill in freely. If no known device has that key, the secret
    // is dropped.
    for (const auto& d : e2ee_->machine().user_devices(me))
        if (d.curve25519 == sender_key) device = d.device_id;
    auto it = secret_requests_.find(*request_id);
    if (!device || !trusted_own_device(*device) || it == secret_requests_.end()) {
        logger()->info("secret dropped: unknown request or untrusted device");
        co_return;
    }
    // The name comes from our own note of the request, so a device cannot pass one secret off as
    // another.
    std::string name = it->second;
    // Erased before the suspension below, so a second device answering the same request finds
    // nothing and is dropped.
    secret_requests_.erase(it);
    auto accepted = co_await recovery_->accept_gossiped_secret(name, SecretString::take(*secret));
    if (!accepted) logger()->warn("gossiped secret refused: {}", accepted.error().display());
    // The request went to all devices, so the cancellation does too; those that have not answered
    // yet can forget it.
    json cancel{{"action", "request_cancellation"},
                {"requesting_device_id", client->device_id()->str()},
                {"request_id", *request_id}};
    std::vector<std::string> everyone{"*"};
    (void)co_await send_to_device("m.secret.request", me, std::move(everyone), std::move(cancel));
}

// Reads the devices trusted at this moment. Callers store the list with a request, to know later
// whom to cancel it with and whether a new device has joined.
std::vector<std::string> VerificationService::trusted_other_devices() const {
    std::vector<std::string> out;
    auto client = client_.lock();
    if (!client) return out;
    for (const auto& d : e2ee_->machine().user_devices(client->user_id()->str()))
        if (d.device_id != client->device_id()->str() && trusted_own_device(d.device_id)) out.push_back(d.device_id);
    return out;
}

// Asks our trusted devices for room keys that messages could not be decrypted with. Requests are
// kept by session id, so one is open per session however many messages need it.
QCoro::Task<void> VerificationService::request_room_keys(std::vector<E2eeDriver::MissingRoomKey> missing) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    std::string me = client->user_id()->str();
    auto devices = trusted_other_devices();
    std::int64_t now = client->clock().now_ms();
    for (const auto& m : missing) {
        // Ten unreadable messages of one session thus lead to one request. Asking again is left to
        // renew_room_key_requests.
        if (key_requests_.count(m.session_id)) continue;
        std::string request_id = random_url_safe(16);
        // Kept even when nobody is asked yet: a device we come to trust is asked then.
        key_requests_[m.session_id] = KeyRequest{request_id, m.room_id, m.sender_key, devices, now};
        if (devices.empty()) continue;
        json content{{"action", "request"},
                     {"body",
                      {{"algorithm", crypto::kMegolmAlgorithm},
                       {"room_id", m.room_id},
                       {"sender_key", m.sender_key},
                       {"session_id", m.session_id}}},
                     {"request_id", request_id},
                     {"requesting_device_id", client->device_id()->str()}};
        auto sent = co_await send_to_device("m.room_key_request", me, devices, std::move(content));
        // The entry is removed, so the next report of the same missing session asks again instead
        // of being taken for a request already under way.
        if (!sent) {
            key_requests_.erase(m.session_id);
            logger()->warn("room key request not sent: {}", sent.error().display());
        }
    }
}

// Lets one renewal run at a time without losing a trigger. A call that comes in during a run only
// sets renew_again_ and returns; the running call sees it at the end of its round and goes through
// the requests once more.
QCoro::Task<void> VerificationService::request_room_keys_again() {
    auto self = shared_from_this();
    // A second trigger while a renewal runs would see its requests as renewed before their sends
    // end; going round again after it sees what really went out.
    if (renewing_) {
        renew_again_ = true;
        co_return;
    }
    renewing_ = true;
    do {
        // Cleared before the round, not after, so a trigger that arrives during it survives until
        // the loop condition. Several triggers in one round cause a single extra round.
        renew_again_ = false;
        co_await renew_room_key_requests();
    } while (renew_again_);
    renewing_ = false;
}

// Asks for the open room keys again under the devices trusted now. A request renewed for the same
// devices at time 0 is skipped at 3000 ms and asked again at 12000 ms; with a newly trusted device
// the lists differ and it is asked at once.
QCoro::Task<void> VerificationService::renew_room_key_requests() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down() || key_requests_.empty()) co_return;
    std::string me = client->user_id()->str();
    std::string my_device = client->device_id()->str();
    auto devices = trusted_other_devices();
    if (devices.empty()) co_return;
    // Keys may have come by another way, such as a backup, so sessions we hold already are closed
    // here and not asked for.
    std::set<std::string> held;
    for (const auto& k : e2ee_->machine().room_key_ids()) held.insert(k.session_id);
    std::int64_t now = client->clock().now_ms();
    // A copy: answers may close requests while we send.
    auto open = key_requests_;
    for (const auto& [session_id, old] : open) {
        if (held.count(session_id)) {
            key_requests_.erase(session_id);
            continue;
        }
        // Both triggers of one verification (its end, then our verified state) ask once.
        if (old.renewed && old.asked == devices && now - old.asked_at_ms < kAskAgainAfterMs) continue;
        // The list is empty when nobody was trusted at the first try. In that case no one saw the
        // old id and there is nothing to cancel.
        if (!old.asked.empty()) {
            json cancel{{"action", "request_cancellation"},
                        {"requesting_device_id", my_device},
                        {"request_id", old.request_id}};
            (void)co_await send_to_device("m.room_key_request", me, old.asked, std::move(cancel));
        }
        // A fresh id is used because the old one has just been cancelled. The entry counts as
        // renewed from here on, and that is taken back below if the send fails.
        KeyRequest renewed{random_url_safe(16), old.room_id, old.sender_key, devices, now, true};
        json content{{"action", "request"},
                     {"body",
                      {{"algorithm", crypto::kMegolmAlgorithm},
                       {"room_id", old.room_id},
                       {"sender_key", old.sender_key},
                       {"session_id", session_id}}},
                     {"request_id", renewed.request_id},
                     {"requesting_device_id", my_device}};
        // Looked up again in the live map, since the cancellation above suspended and a key may
        // have arrived in the meantime. Writing the copy back without this check would reopen an
        // answered request.
        auto it = key_requests_.find(session_id);
        if (it == key_requests_.end()) continue;  // answered meanwhile
        it->second = renewed;
        auto sent = co_await send_to_device("m.room_key_request", me, devices, std::move(content));
        // The id is compared because the entry may have been closed or replaced while the send was
        // suspended. With renewed set to false the ten-second rule no longer holds this session
        // back.
        if (!sent) {
            // Not renewed after all: the next chance asks again.
            if (auto now_open = key_requests_.find(session_id);
                now_open != key_requests_.end() && now_open->second.request_id == renewed.request_id)
                now_open->second.renewed = false;
            logger()->warn("room key request not sent again: {}", sent.error().display());
        }
    }
}

// Watches our own verification state until the stream ends or the service is gone. It holds the
// service only while a renewal runs, so waiting for the next state does not keep it alive.
QCoro::Task<void> VerificationService::follow_own_state(std::weak_ptr<VerificationService> weak,
                                                        kivo::WatchSubscription<crypto::OwnVerificationState> states) {
    bool verified = false;
    while (auto state = co_await states.next()) {
        const bool now_verified = *state == crypto::OwnVerificationState::Verified;
        // Acts on the change to Verified, not on the state itself. The sequence unverified,
        // verified, verified, unverified, verified renews twice: at the second and at the last
        // value.
        const bool became = now_verified && !verified;
        verified = now_verified;
        if (!became) continue;
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->request_room_keys_again();
    }
}

// Forwards a room key to one of our own trusted devices. It runs for a fresh event and again from
// tick for a kept one, so nothing here may assume that the request has just arrived.
QCoro::Task<void> VerificationService::handle_key_request(json event) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    std::string me = client->user_id()->str();
    const json& content = event["content"];
    auto device = get_string(content, "requesting_device_id");
    const json* body = get_object(content, "body");
    auto session_id = body ? get_string(*body, "session_id") : std::nullopt;
    auto room_id = body ? get_string(*body, "room_id") : std::nullopt;
    auto request_id = get_string(content, "request_id");
    if (get_string(event, "sender") != me || !request_id) co_return;
    // A cancellation needs no device or body, so it is handled before those are required. It
    // removes a kept request that would otherwise be answered once its device became trusted.
    if (get_string(content, "action") == "request_cancellation") {
        deferred_key_requests_.erase(*request_id);
        co_return;
    }
    // Only our own user's other devices that we trust; never another user.
    if (get_string(content, "action") != "request" || !device || !session_id || !room_id ||
        *device == client->device_id()->str())
        co_return;
    if (!trusted_own_device(*device)) {
        // A new device usually asks before it is verified: keep the request for a while.
        if (deferred_key_requests_.size() >= kMaxDeferredKeyRequests)
            deferred_key_requests_.erase(deferred_key_requests_.begin());
        // The time of arrival is stored with the event, and tick uses it to drop the request when
        // the verification timeout has passed. A repeat with the same id replaces the entry and
        // starts that time anew.
        deferred_key_requests_[*request_id] = {client->clock().now_ms(), event};
        logger()->info("room key request from an untrusted device kept");
        co_return;
    }
    std::vector<std::string> ids{*session_id};
    auto keys = e2ee_->machine().export_room_keys(ids);
    // The session must belong to the room named in the request; a mismatch is treated like a key
    // we do not hold, with no reply.
    if (keys.empty() || keys.front().room_id != *room_id) co_return;
    const auto& k = keys.front();
    json chain = json::array();
    for (const auto& c : k.forwarding_chain) chain.push_back(c);
    // The chain lists the devices a key has passed through, so ours goes at the end: [A] becomes
    // [A, ours], and an empty chain becomes [ours]. The receiver can tell from it that the key is
    // second-hand.
    chain.push_back(e2ee_->machine().identity_keys().curve25519);
    json forwarded{{"algorithm", crypto::kMegolmAlgorithm},
                   {"room_id", k.room_id},
                   {"sender_key", k.sender_key},
                   {"sender_claimed_ed25519_key", k.sender_claimed_ed25519},
                   {"session_id", k.session_id},
                   {"session_key", std::string(k.session_key.view())},
                   {"forwarding_curve25519_key_chain", std::move(chain)}};
    auto sent = co_await e2ee_->send_encrypted_to_device(me, *device, "m.forwarded_room_key", std::move(forwarded));
    if (!sent) logger()->warn("room key not forwarded: {}", sent.error().display());
}

// Takes in a room key that another of our devices forwarded. As with secrets, it must come through
// Olm from a trusted device of ours and answer an open request, here matched by session id and
// room.
QCoro::Task<void> VerificationService::handle_forwarded_key(json event) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    std::string me = client->user_id()->str();
    const json* olm = get_object(event, "olm");
    const json& content = event["content"];
    auto session_id = get_string(content, "session_id");
    auto room_id = get_string(content, "room_id");
    auto session_key = get_string(content, "session_key");
    if (!olm || get_string(event, "sender") != me || !session_id || !room_id || !session_key) {
        logger()->info("forwarded room key dropped: not an Olm message from our own user");
        co_return;
    }
    auto sender_key = get_string(*olm, "sender_key").value_or("");
    std::optional<std::string> device;
    for (const auto& d : e2ee_->machine().user_devices(me))
        if (d.curve25519 == sender_key) device = d.device_id;
    auto it = key_requests_.find(*session_id);
    if (!device || !trusted_own_device(*device) || it == key_requests_.end() || it->second.room_id != *room_id) {
        logger()->info("forwarded room key dropped: unknown request or untrusted device");
        co_return;
    }
    // Copied because the import below suspends and the entry may be changed or erased meanwhile,
    // while the cancellation at the end still needs its id and devices.
    KeyRequest request = it->second;
    crypto::BackedUpRoomKey key;
    key.room_id = *room_id;
    key.session_id = *session_id;
    key.algorithm = get_string(content, "algorithm").value_or("");
    key.sender_key = get_string(content, "sender_key").value_or("");
    key.sender_claimed_ed25519 = get_string(content, "sender_claimed_ed25519_key").value_or("");
    // The chain is optional, and entries that are not strings are skipped instead of making the
    // whole key fail.
    if (const json* chain = get_array(content, "forwarding_curve25519_key_chain"))
        for (const auto& c : *chain)
            if (c.is_string()) key.forwarding_chain.push_back(c.get<std::string>());
    key.session_key = SecretString::take(*session_key);
    std::vector<crypto::BackedUpRoomKey> keys;
    keys.push_back(std::move(key));
    // Kept like a backup copy: not authenticated by its sender, and giving way to the sender's own.
    auto imported = co_await e2ee_->import_backed_up_keys(std::move(keys));
    // The request stays open when the key brought nothing, so a usable copy from another device is
    // still accepted.
    if (!imported || *imported == 0) {
        logger()->info("forwarded room key not used");
        co_return;
    }
    key_requests_.erase(*session_id);
    std::vector<std::string> others;
    // The device that answered needs no cancellation. If A, B and C were asked and B answered, the
    // message goes to A and C; if B was the only one asked, nothing is sent.
    for (const auto& d : request.asked)
        if (d != *device) others.push_back(d);
    if (others.empty()) co_return;
    json cancel{{"action", "request_cancellation"},
                {"requesting_device_id", client->device_id()->str()},
                {"request_id", request.request_id}};
    (void)co_await send_to_device("m.room_key_request", me, std::move(others), std::move(cancel));
}

}  // namespace mx
