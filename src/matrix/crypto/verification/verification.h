#pragma once
// One verification flow between two devices: the request (to-device or in a room) and the SAS
// method (m.sas.v1) that follows it. I/O-free: incoming messages go in through receive(), the
// messages to send come out of take_outgoing(), time comes in as milliseconds.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix/core/error.h"
#include "matrix/core/json.h"
#include "matrix/crypto/sas_bytes.h"

namespace mx::crypto {

inline constexpr std::int64_t kVerificationTimeoutMs = 10 * 60 * 1000;
// An incoming request older than this, or further ahead than kRequestFutureMs, is ignored.
inline constexpr std::int64_t kRequestMaxAgeMs = 10 * 60 * 1000;
inline constexpr std::int64_t kRequestFutureMs = 5 * 60 * 1000;

namespace cancel_code {
inline constexpr const char* kUser = "m.user";
inline constexpr const char* kTimeout = "m.timeout";
inline constexpr const char* kUnknownTransaction = "m.unknown_transaction";
inline constexpr const char* kUnknownMethod = "m.unknown_method";
inline constexpr const char* kUnexpectedMessage = "m.unexpected_message";
inline constexpr const char* kKeyMismatch = "m.key_mismatch";
inline constexpr const char* kUserMismatch = "m.user_mismatch";
inline constexpr const char* kInvalidMessage = "m.invalid_message";
inline constexpr const char* kAccepted = "m.accepted";
inline constexpr const char* kMismatchedCommitment = "m.mismatched_commitment";
inline constexpr const char* kMismatchedSas = "m.mismatched_sas";
}  // namespace cancel_code

enum class VerificationState {
    Created,        // we sent the request
    Requested,      // they sent it
    Ready,          // ready sent or received
    SasCreated,     // we sent start
    SasStarted,     // they sent start; accept_sas() answers it
    SasAccepted,    // accept sent or received
    KeysExchanged,  // both keys in, commitment checked: emoji/decimals available
    Confirmed,      // our MAC sent
    Done,           // their MAC checked, done exchanged
    Cancelled,
};
std::string_view verification_state_name(VerificationState s);

struct CancelInfo {
    std::string code;
    std::string reason;
    bool cancelled_by_us = false;
};

// Our side.
struct OwnVerificationKeys {
    std::string user_id;
    std::string device_id;
    std::string ed25519;
    std::optional<std::string> master_key;  // our published master key, when we have an identity
};

// The other user as known when the flow begins; keys are fixed from then on.
struct PeerIdentity {
    std::string user_id;
    std::map<std::string, std::string> devices;  // device id -> ed25519
    std::optional<std::string> master_key;
    std::vector<std::string> cross_signing_keys;  // all of them, for the device-id clash check
};

struct VerificationMessage {
    std::string type;                     // e.g. "m.key.verification.start"
    json content;                         // carries transaction_id or m.relates_to
    std::vector<std::string> to_devices;  // empty in a room
};

// What a successful flow proved.
struct VerificationOutcome {
    std::string user_id;
    std::string device_id;
    std::string device_ed25519;
    std::optional<std::string> master_key;  // MAC'd and equal to the published one
};

class Verification {
public:
    // Our request. To-device: `flow_id` is the transaction id, `to_devices` the devices asked.
    // In a room (`room_id` set) the flow id is the request's event id: pass it with request_sent().
    static std::unique_ptr<Verification> request(OwnVerificationKeys own, PeerIdentity peer,
                                                 std::vector<std::string> to_devices, std::string flow_id,
                                                 std::int64_t now_ms, std::optional<std::string> room_id = {});
    // Their request; fails (and nothing is sent) when it is stale, from the future, claims our own
    // device, names no device or offers no method we know.
    static Result<std::unique_ptr<Verification>> from_request(OwnVerificationKeys own, PeerIdentity peer,
                                                              std::string_view sender, const json& content,
                                                              std::string flow_id, std::int64_t request_ts,
                                                              std::int64_t now_ms,
                                                              std::optional<std::string> room_id = {});
    ~Verification();

    void request_sent(std::string event_id);  // in-room: the flow id becomes the request's event id

    // A message of this flow (type "m.key.verification.*"). Wrong sender or device: ignored.
    void receive(std::string_view type, std::string_view sender, const json& content, std::int64_t now_ms);

    Result<void> accept(std::int64_t now_ms);      // sends ready
    Result<void> start_sas(std::int64_t now_ms);   // sends start
    Result<void> accept_sas(std::int64_t now_ms);  // sends accept with our commitment
    Result<void> confirm(std::int64_t now_ms);     // the user saw matching emoji: sends our MAC
    void mismatch();                               // cancels with m.mismatched_sas
    void cancel(std::string_view code = cancel_code::kUser, std::string_view reason = "The user cancelled");
    void tick(std::int64_t now_ms);  // cancels with m.timeout once the flow ran too long

    std::vector<VerificationMessage> take_outgoing();

    VerificationState state() const;
    bool we_started() const;  // we sent the request
    bool we_started_sas() const;
    bool is_done() const { return state() == VerificationState::Done; }
    bool is_cancelled() const { return state() == VerificationState::Cancelled; }
    const std::string& flow_id() const;
    const std::optional<std::string>& room_id() const;
    const std::string& other_user() const;
    const std::optional<std::string>& other_device() const;
    const std::optional<CancelInfo>& cancel_info() const;
    std::optional<std::array<SasEmoji, 7>> emoji() const;  // only when both offered emoji
    std::optional<std::array<std::uint16_t, 3>> decimals() const;
    const std::optional<VerificationOutcome>& outcome() const;  // set once Done

private:
    struct Impl;
    explicit Verification(std::unique_ptr<Impl> d);
    std::unique_ptr<Impl> d_;
};

// The answer to a message for a flow we do not know (none for start and cancel).
std::optional<VerificationMessage> unknown_transaction_reply(std::string_view type, std::string_view sender,
                                                             const json& content);

}  // namespace mx::crypto
