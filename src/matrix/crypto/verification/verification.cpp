/*
 * Drives one key verification flow as a state machine, from the request through ready, start,
 * accept, key and mac to done or cancelled. Peer messages enter through receive(), which passes
 * each step to a handler in Impl; user actions enter through accept(), start_sas(), accept_sas()
 * and confirm(), which return an error when called in the wrong state. Both paths share the Impl,
 * append replies to its queue and advance its state, and the caller drains the queue with
 * take_outgoing(). An out-of-order message from the peer usually cancels the flow instead of being
 * skipped. In a room, request_sent() has to supply the flow id before later messages are built,
 * because each one refers to it.
 */
#include "matrix/crypto/verification/verification.h"

#include <algorithm>

#include "matrix/core/random.h"
#include "matrix/crypto/olm/sas.h"

namespace mx::crypto {

namespace {

constexpr const char* kSas = "m.sas.v1";
constexpr const char* kReciprocate = "m.reciprocate.v1";
constexpr const char* kHkdf = "curve25519-hkdf-sha256";
constexpr const char* kMacV2 = "hkdf-hmac-sha256.v2";
// Accepted as a fallback only: on_start picks it when the peer does not list the v2 method.
constexpr const char* kMacLegacy = "hkdf-hmac-sha256";
constexpr const char* kPrefix = "m.key.verification.";

// A null or non-array list counts as not containing the value, so callers can pass a lookup result
// straight in. Entries that are not strings are passed over without an error.
bool has(const json* list, std::string_view value) {
    if (!list || !list->is_array()) return false;
    return std::any_of(list->begin(), list->end(),
                       [&](const json& v) { return v.is_string() && v.get<std::string>() == value; });
}

// Starting from json::array() keeps the result an array even for no items; a default json would be
// null.
json string_list(std::initializer_list<const char*> items) {
    json out = json::array();
    for (const char* i : items) out.push_back(i);
    return out;
}

Error flow_error(std::string text) { return crypto_error(CryptoError::Other, "verification: " + text); }

}  // namespace

// The switch has no default, so compilers can warn when a new state lacks a name. The final return
// covers values outside the enum.
std::string_view verification_state_name(VerificationState s) {
    switch (s) {
        case VerificationState::Created: return "created";
        case VerificationState::Requested: return "requested";
        case VerificationState::Ready: return "ready";
        case VerificationState::SasCreated: return "sas-created";
        case VerificationState::SasStarted: return "sas-started";
        case VerificationState::SasAccepted: return "sas-accepted";
        case VerificationState::KeysExchanged: return "keys-exchanged";
        case VerificationState::Confirmed: return "confirmed";
        case VerificationState::Done: return "done";
        case VerificationState::Cancelled: return "cancelled";
    }
    return "unknown";
}

// All state of one flow. The on_* handlers run for peer messages and report failure by cancelling,
// not by returning an error, so callers see the result in state.
struct Verification::Impl {
    OwnVerificationKeys own;
    // check_their_mac compares against the keys held here, never against keys taken from a
    // message.
    PeerIdentity peer;
    std::string flow_id;
    std::optional<std::string> room_id;
    std::vector<std::string> asked_devices;  // our to-device request went to these
    // Taken from from_device in the request or in the accepted ready. Until it is set, to_other()
    // addresses the devices we asked.
    std::optional<std::string> other_device;
    bool we_requested = false;
    VerificationState state = VerificationState::Created;
    // tick() measures the whole flow from began_ms and the quiet time from last_ms.
    std::int64_t began_ms = 0;
    std::int64_t last_ms = 0;
    std::optional<CancelInfo> cancel;
    std::vector<VerificationMessage> out;

    // SAS
    std::optional<olm::OlmSas> sas;
    // Settles three things: who checks a commitment, who sends the key first, and whose details
    // come first in the SAS info. Losing a simultaneous start turns it back to false.
    bool we_started_sas = false;
    json start_content;      // as sent or received: the commitment covers it
    std::string commitment;  // theirs, when we started
    // Both sides must use the same MAC method, so this is fixed at start or accept and read by
    // every mac() call.
    bool legacy_mac = false;
    bool emoji_allowed = false;
    bool our_key_sent = false;
    std::optional<std::string> their_key;
    // Source of both emoji() and decimals(); present from KeysExchanged until a cancel clears it.
    std::optional<std::vector<std::uint8_t>> sas_bytes;
    std::optional<json> pending_mac;  // their MAC before we confirmed
    bool their_mac_ok = false;
    bool done_sent = false;
    bool done_received = false;
    // Filled once their MACs have been checked, which can be before their done arrives and the
    // state becomes Done.
    std::optional<VerificationOutcome> outcome;

    bool finished() const { return state == VerificationState::Done || state == VerificationState::Cancelled; }

    // Ties the message to the flow and queues it. A room message refers to the request event and
    // has no device list; a to-device message carries the transaction id. The type is given
    // without its prefix: "key" becomes "m.key.verification.key".
    void send(std::string type, json content, std::vector<std::string> to) {
        if (room_id) {
            content["m.relates_to"] = json{{"rel_type", "m.reference"}, {"event_id", flow_id}};
            to.clear();
        } else {
            content["transaction_id"] = flow_id;
        }
        out.push_back(VerificationMessage{std::string(kPrefix) + type, std::move(content), std::move(to)});
    }
    // Falls back from the known device to the asked devices, then to "*", which in to-device
    // messaging means all devices of the user.
    std::vector<std::string> to_other() const {
        if (other_device) return {*other_device};
        return asked_devices.empty() ? std::vector<std::string>{"*"} : asked_devices;
    }

    // The first ending stands: once the flow is done or cancelled, this does nothing. With by_us
    // set, the peer is told as well.
    void do_cancel(std::string_view code, std::string_view reason, bool by_us) {
        if (finished()) return;
        if (by_us) send("cancel", json{{"code", code}, {"reason", reason}}, to_other());
        cancel = CancelInfo{std::string(code), std::string(reason), by_us};
        state = VerificationState::Cancelled;
        // Drops the key agreement object and the bytes made from it. Handlers return right after
        // do_cancel because sas must not be dereferenced from here on.
        sas.reset();
        sas_bytes.reset();
    }

    // The info names the sender of the MAC first and its receiver second, so ours and theirs
    // differ even for the same key id. Swapping the order would make each check fail against a
    // correct peer.
    std::string mac_info(bool ours, std::string_view key_id) const {
        const std::string& their_device = other_device ? *other_device : std::string();
        if (ours) return sas_mac_info(own.user_id, own.device_id, peer.user_id, their_device, flow_id, key_id);
        return sas_mac_info(peer.user_id, their_device, own.user_id, own.device_id, flow_id, key_id);
    }
    // Needs sas to be set, which holds from the start step until a cancel.
    Result<std::string> mac(std::string_view input, const std::string& info) const {
        return legacy_mac ? sas->calculate_mac_legacy(input, info) : sas->calculate_mac(input, info);
    }

    // A device id equal to a cross-signing key would make the id "ed25519:<name>" ambiguous in
    // check_their_mac, where it could mean the device or the master key.
    bool other_device_clashes() const {
        return other_device && std::find(peer.cross_signing_keys.begin(), peer.cross_signing_keys.end(),
                                         *other_device) != peer.cross_signing_keys.end();
    }

    // Once the other device is known every flow message must name it.
    bool from_other_device(const json& content) const {
        auto from = get_string(content, "from_device");
        return from && (!other_device || *from == *other_device);
    }

    // Valid only as the answer to our own request. It fixes which device the rest of the flow
    // talks to.
    void on_ready(const json& content) {
        if (state != VerificationState::Created || !we_requested)
            return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected ready", true);
        auto from = get_string(content, "from_device");
        if (!from) return do_cancel(cancel_code::kInvalidMessage, "Ready without a device", true);
        if (!room_id && !asked_devices.empty() &&
            std::find(asked_devices.begin(), asked_devices.end(), *from) == asked_devices.end())
            return;  // a device we did not ask
        // Checked before other_device is set, so this cancel goes to all the devices we asked.
        if (!has(get_array(content, "methods"), kSas))
            return do_cancel(cancel_code::kUnknownMethod, "No common method", true);
        other_device = *from;
        if (other_device_clashes())
            return do_cancel(cancel_code::kKeyMismatch, "Device id is a cross-signing key", true);
        // The other devices we asked learn that someone answered.
        if (!room_id) {
            // With A, B and C asked and B answering, A and C get m.accepted and can drop their
            // prompts, while the flow goes on with B.
            std::vector<std::string> others;
            for (const auto& d : asked_devices)
                if (d != *from && d != "*") others.push_back(d);
            if (!others.empty()) {
                json c{{"code", cancel_code::kAccepted}, {"reason", "Another device accepted the request"}};
                send("cancel", c, others);
            }
        }
        state = VerificationState::Ready;
    }

    // Takes the peer's start, either in Ready or in SasCreated when both sides started at once.
    // Nothing is sent on success: the flow waits in SasStarted for accept_sas().
    void on_start(const json& content) {
        bool glare = state == VerificationState::SasCreated;
        if (state != VerificationState::Ready && !glare)
            return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected start", true);
        if (!from_other_device(content)) return;
        // A missing method compares unequal too, so it is cancelled in the same way.
        if (get_string(content, "method") != kSas)
            return do_cancel(cancel_code::kUnknownMethod, "Unknown method", true);
        if (glare) {
            // Both sides started: the start of the smaller user id, then device id, wins.
            auto mine = std::pair{own.user_id, own.device_id};
            auto theirs = std::pair{peer.user_id, other_device.value_or("")};
            if (mine < theirs) return;  // ours stands; they will take it
            we_started_sas = false;
        }
        // "decimal" is required and emoji is optional; either MAC method will do.
        if (!has(get_array(content, "key_agreement_protocols"), kHkdf) ||
            !has(get_array(content, "hashes"), "sha256") ||
            !has(get_array(content, "short_authentication_string"), "decimal") ||
            !(has(get_array(content, "message_authentication_codes"), kMacV2) ||
              has(get_array(content, "message_authentication_codes"), kMacLegacy)))
            return do_cancel(cancel_code::kUnknownMethod, "No common SAS method", true);
        auto created = olm::OlmSas::create();
        if (!created) return do_cancel(cancel_code::kUser, "Key agreement failed", true);
        // After a lost simultaneous start this replaces the object made in start_sas(), and
        // start_content below likewise becomes theirs.
        sas.emplace(std::move(*created));
        start_content = content;
        // Legacy is used only when v2 is absent: a peer listing both gets v2. accept_sas() reports
        // this choice back.
        legacy_mac = !has(get_array(content, "message_authentication_codes"), kMacV2);
        emoji_allowed = has(get_array(content, "short_authentication_string"), "emoji");
        state = VerificationState::SasStarted;
    }

    // The peer has picked from what our start offered. We keep its commitment and only then send
    // our key, so the peer was bound to its own key before seeing ours.
    void on_accept(const json& content) {
        if (state != VerificationState::SasCreated || !we_started_sas)
            return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected accept", true);
        auto kap = get_string(content, "key_agreement_protocol");
        auto hash = get_string(content, "hash");
        auto mac_method = get_string(content, "message_authentication_code");
        auto commit = get_string(content, "commitment");
        const json* sas_methods = get_array(content, "short_authentication_string");
        if (!commit || !sas_methods) return do_cancel(cancel_code::kInvalidMessage, "Malformed accept", true);
        // Each choice must be one that start_sas() offered. A missing field is an empty optional,
        // which equals none of them and so cancels.
        if (kap != kHkdf || hash != "sha256" || (mac_method != kMacV2 && mac_method != kMacLegacy) ||
            !has(sas_methods, "decimal"))
            return do_cancel(cancel_code::kUnknownMethod, "Unknown SAS method", true);
        // One unknown entry rejects the whole list, even when "decimal" is also there.
        for (const auto& m : *sas_methods)
            if (!m.is_string() || (m != "decimal" && m != "emoji"))
                return do_cancel(cancel_code::kUnknownMethod, "Unknown SAS method", true);
        legacy_mac = mac_method == kMacLegacy;
        emoji_allowed = has(sas_methods, "emoji");
        commitment = *commit;
        send("key", json{{"key", sas->public_key()}}, to_other());
        our_key_sent = true;
        state = VerificationState::SasAccepted;
    }

    // Runs on both sides. The side that started has already sent its key and now checks the
    // commitment; the other side answers with its own key. Both then derive the same bytes to
    // show.
    void on_key(const json& content) {
        if (state != VerificationState::SasAccepted || their_key)
            return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected key", true);
        auto key = get_string(content, "key");
        if (!key) return do_cancel(cancel_code::kInvalidMessage, "Key message without a key", true);
        if (we_started_sas) {
            // Repeats the computation of accept_sas() with the key now revealed and the start we
            // sent. A key chosen after seeing ours would not fit the commitment.
            auto expected = sas_commitment(*key, start_content);
            if (!expected || !constant_time_equal(*expected, commitment))
                return do_cancel(cancel_code::kMismatchedCommitment, "Mismatched commitment", true);
        }
        if (!sas->set_their_key(*key)) return do_cancel(cancel_code::kInvalidMessage, "Invalid key", true);
        their_key = *key;
        if (!we_started_sas) {
            send("key", json{{"key", sas->public_key()}}, to_other());
            our_key_sent = true;
        }
        SasParty ours{own.user_id, own.device_id, sas->public_key()};
        SasParty theirs{peer.user_id, other_device.value_or(""), *their_key};
        // The side that started SAS comes first, whoever sent the request. Both sides must build
        // the same string or their emoji and numbers would differ.
        std::string info = we_started_sas ? sas_info(ours, theirs, flow_id) : sas_info(theirs, ours, flow_id);
        auto bytes = sas->generate_bytes(info, 6);
        if (!bytes) return do_cancel(cancel_code::kUser, "Key agreement failed", true);
        sas_bytes = std::move(*bytes);
        state = VerificationState::KeysExchanged;
    }

    // Checks the MAC over the list of key ids, then one MAC per key. Any failure cancels the flow;
    // success stores the outcome and sends done. It is reached only after the user has confirmed
    // the match.
    void check_their_mac(const json& content) {
        const json* macs = get_object(content, "mac");
        auto keys = get_string(content, "keys");
        if (!macs || !keys || macs->empty()) return do_cancel(cancel_code::kInvalidMessage, "Malformed MAC", true);
        std::vector<std::string> ids;
        for (const auto& [id, _] : macs->items()) ids.push_back(id);
        // Both sides must join the ids in the same order. For example, "ed25519:XYZ" and
        // "ed25519:ABC" give "ed25519:ABC,ed25519:XYZ".
        std::sort(ids.begin(), ids.end());
        std::string joined;
        for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
        // This MAC covers the set of ids, so an entry added or removed on the way is noticed even
        // if the remaining MACs are valid.
        auto expected_keys = mac(joined, mac_info(false, "KEY_IDS"));
        if (!expected_keys || !constant_time_equal(*expected_keys, *keys))
            return do_cancel(cancel_code::kKeyMismatch, "Key list MAC mismatch", true);
        // Built aside and stored only after the whole loop has passed, so a failure halfway leaves
        // no outcome.
        VerificationOutcome result{peer.user_id, other_device.value_or(""), "", std::nullopt};
        bool device_seen = false;
        for (const auto& [id, value] : macs->items()) {
            if (!value.is_string()) return do_cancel(cancel_code::kInvalidMessage, "Malformed MAC", true);
            // The prefix is 8 characters long, so "ed25519:ABC" gives "ABC". An id of another kind
            // gives an empty name.
            std::string key_name = id.rfind("ed25519:", 0) == 0 ? id.substr(8) : std::string();
            std::optional<std::string> key;
            bool is_device = false;
            // An id naming the peer's device takes its key from the stored peer identity. If that
            // device is not listed there, key stays empty and the flow is cancelled below.
            if (other_device && key_name == *other_device) {
                auto it = peer.devices.find(key_name);
                if (it != peer.devices.end()) key = it->second;
                is_device = true;
            } else if (peer.master_key && key_name == *peer.master_key) {
                key = *peer.master_key;
            }
            if (!key) return do_cancel(cancel_code::kKeyMismatch, "MAC for an unknown key", true);
            auto expected = mac(*key, mac_info(false, id));
            if (!expected || !constant_time_equal(*expected, value.get<std::string>()))
                return do_cancel(cancel_code::kKeyMismatch, "Key MAC mismatch", true);
            if (is_device) {
                result.device_ed25519 = *key;
                device_seen = true;
            } else {
                result.master_key = *key;
            }
        }
        // A valid MAC for the master key alone is not enough: the device we talked to must be
        // covered as well.
        if (!device_seen) return do_cancel(cancel_code::kKeyMismatch, "The device key was not covered", true);
        their_mac_ok = true;
        outcome = std::move(result);
        send("done", json::object(), to_other());
        done_sent = true;
        // Their done may have come first; otherwise on_done() completes the flow.
        if (done_received) state = VerificationState::Done;
    }

    // Their MAC may arrive before our user has compared the codes. It is then held back, and
    // confirm() checks it. A second MAC cancels the flow.
    void on_mac(const json& content) {
        if (their_mac_ok || pending_mac) return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected MAC", true);
        if (state == VerificationState::KeysExchanged) {
            pending_mac = content;  // checked once the user confirmed
            return;
        }
        if (state != VerificationState::Confirmed)
            return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected MAC", true);
        check_their_mac(content);
    }

    // Accepted before our own confirmation only if their MAC is already waiting. It is then just
    // noted, and the flow ends when check_their_mac() succeeds.
    void on_done() {
        if (state != VerificationState::Confirmed && state != VerificationState::KeysExchanged)
            return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected done", true);
        if (state == VerificationState::KeysExchanged && !pending_mac)
            return do_cancel(cancel_code::kUnexpectedMessage, "Unexpected done", true);
        done_received = true;
        if (their_mac_ok && done_sent) state = VerificationState::Done;
    }
};

Verification::Verification(std::unique_ptr<Impl> d) : d_(std::move(d)) {}
// Defined here because deleting the unique_ptr needs the complete Impl, which the header only
// declares.
Verification::~Verification() = default;

// Queues the request without checking its arguments. In a room flow_id is normally empty at this
// point and is filled in by request_sent().
std::unique_ptr<Verification> Verification::request(OwnVerificationKeys own, PeerIdentity peer,
                                                    std::vector<std::string> to_devices, std::string flow_id,
                                                    std::int64_t now_ms, std::optional<std::string> room_id) {
    auto d = std::make_unique<Impl>();
    d->own = std::move(own);
    d->peer = std::move(peer);
    d->flow_id = std::move(flow_id);
    d->room_id = std::move(room_id);
    d->asked_devices = std::move(to_devices);
    d->we_requested = true;
    d->state = VerificationState::Created;
    d->began_ms = d->last_ms = now_ms;
    json methods = string_list({kSas, kReciprocate});
    if (d->room_id) {
        // The request is a room message; its event id becomes the flow id.
        json content{{"msgtype", "m.key.verification.request"},
                     {"body", d->own.user_id + " is requesting to verify your key, but your client does not support "
                                               "in-chat key verification."},
                     {"from_device", d->own.device_id},
                     {"methods", methods},
                     {"to", d->peer.user_id}};
        // Queued directly instead of through send(), which would add a prefix to the type and a
        // reference to an event that does not exist yet.
        d->out.push_back(VerificationMessage{"m.room.message", std::move(content), {}});
    } else {
        json content{{"from_device", d->own.device_id},
                     {"methods", methods},
                     {"timestamp", now_ms},
                     {"transaction_id", d->flow_id}};
        d->out.push_back(VerificationMessage{"m.key.verification.request", std::move(content), d->asked_devices});
    }
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<Verification>(new Verification(std::move(d)));
}

// Checks the request before building anything, so a rejected one gives an error and no message.
// The sender may be our own user, as when verifying another of our devices, but not this very
// device.
Result<std::unique_ptr<Verification>> Verification::from_request(OwnVerificationKeys own, PeerIdentity peer,
                                                                 std::string_view sender, const json& content,
                                                                 std::string flow_id, std::int64_t request_ts,
                                                                 std::int64_t now_ms,
                                                                 std::optional<std::string> room_id) {
    if (sender != peer.user_id) return fail(flow_error("request sender is not the peer"));
    auto from = get_string(content, "from_device");
    if (!from || from->empty()) return fail(flow_error("request without a device"));
    if (sender == own.user_id && *from == own.device_id) return fail(flow_error("request from our own device"));
    // Both limits are inclusive. With now_ms at 1000000, a request_ts of 400000 is exactly 10
    // minutes old and passes, while 399999 is stale. Up to 300000 ms ahead also passes.
    if (now_ms - request_ts > kRequestMaxAgeMs || request_ts - now_ms > kRequestFutureMs)
        return fail(flow_error("stale request"));
    if (!has(get_array(content, "methods"), kSas)) return fail(flow_error("request offers no known method"));
    if (room_id && get_string(content, "to") != own.user_id) return fail(flow_error("request is for another user"));
    auto d = std::make_unique<Impl>();
    d->own = std::move(own);
    d->peer = std::move(peer);
    d->flow_id = std::move(flow_id);
    d->room_id = std::move(room_id);
    d->other_device = *from;
    d->state = VerificationState::Requested;
    d->began_ms = d->last_ms = now_ms;
    auto v = std::unique_ptr<Verification>(new Verification(std::move(d)));
    // Unlike the checks above, a clash returns a flow that is already cancelled, with a cancel
    // message queued. The caller still has to send what take_outgoing() gives.
    if (v->d_->other_device_clashes())
        v->d_->do_cancel(cancel_code::kKeyMismatch, "Device id is a cross-signing key", true);
    return v;
}

// Only the first id counts. Later calls, and calls on a to-device flow, change nothing.
void Verification::request_sent(std::string event_id) {
    if (d_->room_id && d_->flow_id.empty()) d_->flow_id = std::move(event_id);
}

// Dispatches on the part of the type after the prefix. Messages from another user, non-object
// contents, foreign types and anything after the end are dropped without a reply or a change to
// last_ms.
void Verification::receive(std::string_view type, std::string_view sender, const json& content, std::int64_t now_ms) {
    auto& d = *d_;
    if (d.finished() || sender != d.peer.user_id || !content.is_object()) return;
    if (type.rfind(kPrefix, 0) != 0) return;
    std::string_view step = type.substr(std::string_view(kPrefix).size());
    d.last_ms = now_ms;
    // Ends the flow without sending a cancel back. A missing code is recorded as m.user.
    if (step == "cancel") {
        auto code = get_string(content, "code").value_or(cancel_code::kUser);
        auto reason = get_string(content, "reason").value_or("");
        d.cancel = CancelInfo{code, reason, false};
        d.state = VerificationState::Cancelled;
        d.sas.reset();
        d.sas_bytes.reset();
        return;
    }
    if (step == "ready") return d.on_ready(content);
    if (step == "start") return d.on_start(content);
    if (step == "accept") return d.on_accept(content);
    if (step == "key") return d.on_key(content);
    if (step == "mac") return d.on_mac(content);
    if (step == "done") return d.on_done();
    if (step == "request") return d.do_cancel(cancel_code::kUnexpectedMessage, "Unexpected request", true);
    d.do_cancel(cancel_code::kUnexpectedMessage, "Unknown message", true);
}

// Answers their request. After this either side may start SAS.
Result<void> Verification::accept(std::int64_t now_ms) {
    auto& d = *d_;
    if (d.state != VerificationState::Requested) return fail(flow_error("nothing to accept"));
    d.send("ready", json{{"from_device", d.own.device_id}, {"methods", string_list({kSas, kReciprocate})}},
           d.to_other());
    d.state = VerificationState::Ready;
    d.last_ms = now_ms;
    return {};
}

// Makes a new key agreement object before queueing anything, so a failure leaves the flow in
// Ready.
Result<void> Verification::start_sas(std::int64_t now_ms) {
    auto& d = *d_;
    if (d.state != VerificationState::Ready) return fail(flow_error("not ready to start"));
    auto created = olm::OlmSas::create();
    if (!created) return std::unexpected(created.error());
    d.sas.emplace(std::move(*created));
    json content{{"from_device", d.own.device_id},
                 {"method", kSas},
                 {"key_agreement_protocols", string_list({kHkdf})},
                 {"hashes", string_list({"sha256"})},
                 {"message_authentication_codes", string_list({kMacV2, kMacLegacy})},
                 {"short_authentication_string", string_list({"decimal", "emoji"})}};
    d.send("start", std::move(content), d.to_other());
    // Copied back from the queue because send() has added the transaction id or the relation. The
    // peer computes its commitment over the content it received, so the bare content would not
    // match.
    d.start_content = d.out.back().content;
    d.we_started_sas = true;
    d.state = VerificationState::SasCreated;
    d.last_ms = now_ms;
    return {};
}

// Binds us to our public key without revealing it: the key itself goes out in on_key(), after
// theirs has arrived.
Result<void> Verification::accept_sas(std::int64_t now_ms) {
    auto& d = *d_;
    if (d.state != VerificationState::SasStarted) return fail(flow_error("no start to accept"));
    auto commitment = sas_commitment(d.sas->public_key(), d.start_content);
    if (!commitment) {
        d.do_cancel(cancel_code::kInvalidMessage, "Start is not canonical JSON", true);
        return std::unexpected(commitment.error());
    }
    // Emoji is named only if their start offered it; emoji() follows the same flag.
    json sas_methods = d.emoji_allowed ? string_list({"decimal", "emoji"}) : string_list({"decimal"});
    d.send("accept",
           json{{"method", kSas},
                {"key_agreement_protocol", kHkdf},
                {"hash", "sha256"},
                {"message_authentication_code", d.legacy_mac ? kMacLegacy : kMacV2},
                {"short_authentication_string", sas_methods},
                {"commitment", *commitment}},
           d.to_other());
    d.state = VerificationState::SasAccepted;
    d.last_ms = now_ms;
    return {};
}

// Sends MACs for our device key and, if we have one, our master key, then handles a MAC of theirs
// that came early. Success means that our MAC was queued; the check of theirs may still have
// cancelled the flow, so look at state().
Result<void> Verification::confirm(std::int64_t now_ms) {
    auto& d = *d_;
    if (d.state != VerificationState::KeysExchanged) return fail(flow_error("nothing to confirm"));
    json macs = json::object();
    std::vector<std::pair<std::string, std::string>> keys{{"ed25519:" + d.own.device_id, d.own.ed25519}};
    if (d.own.master_key) keys.emplace_back("ed25519:" + *d.own.master_key, *d.own.master_key);
    std::vector<std::string> ids;
    for (const auto& [id, key] : keys) {
        auto m = d.mac(key, d.mac_info(true, id));
        // Nothing has been queued or changed yet, so the flow stays in KeysExchanged after this
        // error.
        if (!m) return std::unexpected(m.error());
        macs[id] = *m;
        ids.push_back(id);
    }
    // Same sorting and joining as in check_their_mac(); the two must stay in step.
    std::sort(ids.begin(), ids.end());
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    auto key_ids = d.mac(joined, d.mac_info(true, "KEY_IDS"));
    if (!key_ids) return std::unexpected(key_ids.error());
    d.send("mac", json{{"mac", macs}, {"keys", *key_ids}}, d.to_other());
    // Set before the waiting MAC is checked, because that check may move the state on to Done or
    // Cancelled, which must not be overwritten.
    d.state = VerificationState::Confirmed;
    d.last_ms = now_ms;
    if (d.pending_mac) {
        json pending = std::move(*d.pending_mac);
        d.pending_mac.reset();
        d.check_their_mac(pending);
    }
    return {};
}

void Verification::mismatch() {
    d_->do_cancel(cancel_code::kMismatchedSas, "The emoji or numbers did not match", true);
}

void Verification::cancel(std::string_view code, std::string_view reason) { d_->do_cancel(code, reason, true); }

// The flow acts on time only here, so the caller must call this regularly. A flow begun at 1000 is
// cancelled by a tick at 601000 or later, however active it has been.
void Verification::tick(std::int64_t now_ms) {
    auto& d = *d_;
    if (d.finished()) return;
    if (now_ms - d.began_ms >= kVerificationTimeoutMs || now_ms - d.last_ms >= kVerificationTimeoutMs)
        d.do_cancel(cancel_code::kTimeout, "The verification timed out", true);
}

// Hands over the queue in order and leaves it empty, so each message is returned once and the
// caller must deliver it.
std::vector<VerificationMessage> Verification::take_outgoing() { return std::exchange(d_->out, {}); }

VerificationState Verification::state() const { return d_->state; }
// Refers to the request, not to the SAS start, which either side may send.
bool Verification::we_started() const { return d_->we_requested; }
bool Verification::we_started_sas() const { return d_->we_started_sas; }
const std::string& Verification::flow_id() const { return d_->flow_id; }
const std::optional<std::string>& Verification::room_id() const { return d_->room_id; }
const std::string& Verification::other_user() const { return d_->peer.user_id; }
const std::optional<std::string>& Verification::other_device() const { return d_->other_device; }
const std::optional<CancelInfo>& Verification::cancel_info() const { return d_->cancel; }
const std::optional<VerificationOutcome>& Verification::outcome() const { return d_->outcome; }

std::optional<std::array<SasEmoji, 7>> Verification::emoji() const {
    // The finished() test matters after Done, where sas_bytes is still set; a cancel clears it.
    if (!d_->sas_bytes || !d_->emoji_allowed || d_->finished()) return std::nullopt;
    return sas_emoji(*d_->sas_bytes);
}

std::optional<std::array<std::uint16_t, 3>> Verification::decimals() const {
    if (!d_->sas_bytes || d_->finished()) return std::nullopt;
    return sas_decimals(*d_->sas_bytes);
}

// Answers a to-device message that belongs to no flow held by the caller. Requests are not exempt,
// so they have to be routed to from_request() first.
std::optional<VerificationMessage> unknown_transaction_reply(std::string_view type, std::string_view sender,
                                                             const json& content) {
    (void)sender;
    // Answering a cancel with a cancel could make two clients that both lost the flow reply to
    // each other endlessly.
    if (type == "m.key.verification.start" || type == "m.key.verification.cancel") return std::nullopt;
    if (type.rfind(kPrefix, 0) != 0) return std::nullopt;
    auto txn = get_string(content, "transaction_id");
    // Without a transaction id, as in room messages, there is nothing to refer to and no reply is
    // made.
    if (!txn) return std::nullopt;
    // Without from_device the sending device is unknown, so the cancel is addressed to all of
    // them.
    std::vector<std::string> to{get_string(content, "from_device").value_or("*")};
    return VerificationMessage{
        "m.key.verification.cancel",
        json{{"code", cancel_code::kUnknownTransaction}, {"reason", "Unknown transaction"}, {"transaction_id", *txn}},
        std::move(to)};
}

}  // namespace mx::crypto
