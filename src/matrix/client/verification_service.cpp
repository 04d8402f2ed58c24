#include "matrix/client/verification_service.h"

#include <spdlog/spdlog.h>

#include "core/log.h"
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

std::vector<std::string> gossiped_names() {
    return {crypto::kMasterSecret, crypto::kSelfSigningSecret, crypto::kUserSigningSecret, crypto::kBackupSecret};
}

}  // namespace

VerificationService::VerificationService(std::shared_ptr<Client> client, std::shared_ptr<E2eeDriver> e2ee,
                                         std::shared_ptr<Recovery> recovery)
    : client_(client), e2ee_(std::move(e2ee)), recovery_(std::move(recovery)) {}

VerificationService::~VerificationService() = default;

std::shared_ptr<VerificationService> VerificationService::start(std::shared_ptr<Client> client,
                                                                std::shared_ptr<E2eeDriver> e2ee,
                                                                std::shared_ptr<Recovery> recovery) {
    std::shared_ptr<VerificationService> self(new VerificationService(client, e2ee, std::move(recovery)));
    std::weak_ptr<VerificationService> weak = self;
    e2ee->on_to_device([weak](const std::vector<json>& events) {
        if (auto s = weak.lock()) s->enqueue(events);
    });
    self->timer_ = std::make_unique<QTimer>();
    self->timer_->setInterval(1000);
    QObject::connect(self->timer_.get(), &QTimer::timeout, [weak] {
        if (auto s = weak.lock()) s->tick();
    });
    self->timer_->start();
    return self;
}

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

QCoro::Task<Result<crypto::PeerIdentity>> VerificationService::peer_identity(std::string user_id) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    json body{{"device_keys", {{user_id, json::array()}}}};
    auto endpoint = Endpoint::client_v3({"keys", "query"});
    auto answer = co_await client->send_raw(Method::Post, std::move(endpoint), std::move(body));
    if (!answer) co_return std::unexpected(answer.error().context("keys query"));
    auto member = [&](const char* field) -> const json* {
        const json* all = get_object(*answer, field);
        return all ? get_object(*all, user_id) : nullptr;
    };
    crypto::PeerIdentity peer;
    peer.user_id = user_id;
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

QCoro::Task<Result<void>> VerificationService::send_to_device(std::string type, std::string user_id,
                                                              std::vector<std::string> devices, json content) {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    json per_device = json::object();
    for (const auto& d : devices) per_device[d] = content;
    json body{{"messages", {{user_id, per_device}}}};
    std::string txn = random_url_safe(16);
    auto endpoint = Endpoint::client_v3({"sendToDevice", type, txn});
    auto sent = co_await client->send_raw(Method::Put, std::move(endpoint), std::move(body));
    if (!sent) co_return std::unexpected(sent.error().context("send " + type));
    co_return Result<void>{};
}

QCoro::Task<Result<void>> VerificationService::flush(Flow flow) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    struct Busy {
        int& n;
        explicit Busy(int& c) : n(c) { ++n; }
        ~Busy() { --n; }
    } busy(sending_);
    Result<void> outcome;
    for (auto& m : flow->take_outgoing()) {
        auto sent = co_await send_to_device(m.type, flow->other_user(), m.to_devices, m.content);
        if (!sent && outcome) outcome = sent;
    }
    std::string me = client->user_id()->str();
    if (flow->is_done() && !finished_.count(flow) && flow->outcome()) {
        finished_.insert(flow);
        const auto& result = *flow->outcome();
        if (result.user_id == me) {
            sas_verified_devices_.insert(result.device_id);
            if (result.master_key && result.master_key == own_master_) {
                auto trusted = co_await recovery_->trust_own_master(*result.master_key, result.device_id);
                if (!trusted) logger()->warn("verified device not signed: {}", trusted.error().display());
            }
            auto asked = co_await request_secrets();
            if (!asked) logger()->warn("secret request failed: {}", asked.error().display());
        } else if (result.master_key && recovery_->holds_user_signing_key()) {
            auto signed_master = co_await recovery_->sign_user_master(result.user_id, *result.master_key);
            if (!signed_master) logger()->warn("master key not signed: {}", signed_master.error().display());
        }
    }
    if (on_change_) on_change_(flow);
    co_return outcome;
}

void VerificationService::enqueue(const std::vector<json>& events) {
    for (const auto& e : events) queue_.push_back(e);
    if (!draining_) {
        draining_ = true;
        drain(weak_from_this());
    }
}

QCoro::Task<void> VerificationService::drain(std::weak_ptr<VerificationService> weak) {
    while (true) {
        auto self = weak.lock();
        if (!self) co_return;
        if (self->queue_.empty()) {
            self->draining_ = false;
            co_return;
        }
        json event = std::move(self->queue_.front());
        self->queue_.pop_front();
        co_await self->handle(std::move(event));
    }
}

QCoro::Task<void> VerificationService::handle(json event) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return;
    auto type = get_string(event, "type").value_or("");
    auto sender = get_string(event, "sender").value_or("");
    const json* content_ptr = get_object(event, "content");
    if (!content_ptr) co_return;
    json content = *content_ptr;
    std::int64_t now = client->clock().now_ms();
    if (type == "m.secret.request") co_return co_await handle_secret_request(std::move(event));
    if (type == "m.secret.send") co_return co_await handle_secret_send(std::move(event));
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
        flows_[{sender, *flow_id}] = flow;
        (void)co_await flush(flow);
        if (!flow->is_cancelled() && on_request_) on_request_(flow);
        co_return;
    }
    auto it = flows_.find({sender, *flow_id});
    if (it == flows_.end()) {
        if (auto reply = crypto::unknown_transaction_reply(type, sender, content))
            (void)co_await send_to_device(reply->type, sender, reply->to_devices, reply->content);
        co_return;
    }
    Flow flow = it->second;
    flow->receive(type, sender, content, now);
    (void)co_await flush(flow);
}

QCoro::Task<Result<VerificationService::Flow>> VerificationService::request_own_verification() {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
    std::string me = client->user_id()->str();
    auto peer = co_await peer_identity(me);
    if (!peer) co_return std::unexpected(peer.error());
    std::vector<std::string> devices;
    for (const auto& [id, _] : peer->devices)
        if (id != client->device_id()->str()) devices.push_back(id);
    if (devices.empty()) co_return fail(ErrorKind::NotFound, "no other device to verify with");
    std::string flow_id = random_url_safe(24);
    Flow flow(crypto::Verification::request(own_keys(), std::move(*peer), devices, flow_id, client->clock().now_ms()));
    flows_[{me, flow_id}] = flow;
    auto sent = co_await flush(flow);
    if (!sent) co_return std::unexpected(sent.error());
    co_return flow;
}

QCoro::Task<Result<VerificationService::Flow>> VerificationService::request_device_verification(std::string user_id,
                                                                                                std::string device_id) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client || client->is_shut_down()) co_return std::unexpected(cancelled());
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

QCoro::Task<Result<void>> VerificationService::accept(Flow flow) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client) co_return std::unexpected(cancelled());
    auto r = flow->accept(client->clock().now_ms());
    if (!r) co_return r;
    co_return co_await flush(flow);
}

QCoro::Task<Result<void>> VerificationService::start_sas(Flow flow) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client) co_return std::unexpected(cancelled());
    auto r = flow->start_sas(client->clock().now_ms());
    if (!r) co_return r;
    co_return co_await flush(flow);
}

QCoro::Task<Result<void>> VerificationService::accept_sas(Flow flow) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client) co_return std::unexpected(cancelled());
    auto r = flow->accept_sas(client->clock().now_ms());
    if (!r) co_return r;
    co_return co_await flush(flow);
}

QCoro::Task<Result<void>> VerificationService::confirm(Flow flow) {
    auto self = shared_from_this();
    auto client = client_.lock();
    if (!client) co_return std::unexpected(cancelled());
    auto r = flow->confirm(client->clock().now_ms());
    if (!r) co_return r;
    co_return co_await flush(flow);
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

void VerificationService::tick() {
    auto client = client_.lock();
    if (!client || client->is_shut_down()) return;
    std::int64_t now = client->clock().now_ms();
    for (auto& [key, flow] : flows_) {
        bool was_open = !flow->is_done() && !flow->is_cancelled();
        flow->tick(now);
        if (was_open && flow->is_cancelled()) flush(flow);
    }
}

bool VerificationService::trusted_own_device(const std::string& device_id) const {
    auto client = client_.lock();
    if (!client) return false;
    if (sas_verified_devices_.count(device_id)) return true;
    for (const auto& d : e2ee_->machine().user_devices(client->user_id()->str()))
        if (d.device_id == device_id) return d.cross_signed;
    return false;
}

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
    for (const auto& device : verified) {
        if (device == my_device) continue;
        auto opened = co_await e2ee_->send_encrypted_to_device(me, device, "m.dummy", json::object());
        if (!opened) logger()->info("no Olm session opened to {}: {}", device, opened.error().display());
    }
    for (const std::string& name : missing) {
        std::string request_id = random_url_safe(16);
        secret_requests_[request_id] = name;
        json content{
            {"name", name}, {"action", "request"}, {"requesting_device_id", my_device}, {"request_id", request_id}};
        std::vector<std::string> everyone{"*"};
        auto sent = co_await send_to_device("m.secret.request", me, std::move(everyone), std::move(content));
        if (!sent) co_return sent;
    }
    co_return Result<void>{};
}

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
    auto secret = recovery_->secret_for_gossip(*name);
    if (!secret) co_return;
    json reply{{"request_id", *request_id}, {"secret", std::string(secret->view())}};
    auto sent = co_await e2ee_->send_encrypted_to_device(me, *device, "m.secret.send", std::move(reply));
    if (!sent) logger()->warn("secret not sent: {}", sent.error().display());
}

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
    for (const auto& d : e2ee_->machine().user_devices(me))
        if (d.curve25519 == sender_key) device = d.device_id;
    auto it = secret_requests_.find(*request_id);
    if (!device || !trusted_own_device(*device) || it == secret_requests_.end()) {
        logger()->info("secret dropped: unknown request or untrusted device");
        co_return;
    }
    std::string name = it->second;
    secret_requests_.erase(it);
    auto accepted = co_await recovery_->accept_gossiped_secret(name, SecretString::take(*secret));
    if (!accepted) logger()->warn("gossiped secret refused: {}", accepted.error().display());
    json cancel{{"action", "request_cancellation"},
                {"requesting_device_id", client->device_id()->str()},
                {"request_id", *request_id}};
    std::vector<std::string> everyone{"*"};
    (void)co_await send_to_device("m.secret.request", me, std::move(everyone), std::move(cancel));
}

}  // namespace mx
