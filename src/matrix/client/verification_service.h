#pragma once
// Drives verification flows over to-device messages and in rooms: our requests to our other
// devices (or a given device, or a user in a room), incoming requests, the SAS steps, time-outs, and what a finished
// flow earns (our master key trusted, the other device signed, the secrets asked for and checked). Also answers secret
// requests from our own verified devices. Client thread only.
#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QTimer>
#include <qcoro/qcorotask.h>

#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/client/e2ee_driver.h"
#include "matrix/client/recovery.h"
#include "matrix/crypto/verification/verification.h"

namespace mx {

// The master key that a finished verification of one of our own devices lets us trust: the MAC'd
// key only when it is the one we know as published for our account now, which may have changed
// while the flow ran; none for another user's flow.
std::optional<std::string> own_master_to_trust(const crypto::VerificationOutcome& result, std::string_view own_user,
                                               const std::optional<std::string>& own_master);

class VerificationService : public std::enable_shared_from_this<VerificationService> {
public:
    using Flow = std::shared_ptr<crypto::Verification>;

    static std::shared_ptr<VerificationService> start(std::shared_ptr<Client> client, std::shared_ptr<E2eeDriver> e2ee,
                                                      std::shared_ptr<Recovery> recovery);
    ~VerificationService();

    // Incoming requests that passed the checks, and every state change of any flow.
    void on_request(std::function<void(Flow)> fn) { on_request_ = std::move(fn); }
    void on_change(std::function<void(Flow)> fn) { on_change_ = std::move(fn); }

    // To all our other devices (one transaction id), or to one device of a user.
    QCoro::Task<Result<Flow>> request_own_verification();
    QCoro::Task<Result<Flow>> request_device_verification(std::string user_id, std::string device_id);
    // Another user, in a room we share with them (a direct chat): the request is a room message
    // and every step goes into the room, encrypted when the room is.
    QCoro::Task<Result<Flow>> request_verification_in_room(std::string room_id, std::string user_id);
    Flow get_request(const std::string& user_id, const std::string& flow_id) const;

    QCoro::Task<Result<void>> accept(Flow flow);
    QCoro::Task<Result<void>> start_sas(Flow flow);
    QCoro::Task<Result<void>> accept_sas(Flow flow);
    QCoro::Task<Result<void>> confirm(Flow flow);
    QCoro::Task<Result<void>> mismatch(Flow flow);
    QCoro::Task<Result<void>> cancel(Flow flow);

    // Ask our other verified devices for the secrets this device lacks.
    QCoro::Task<Result<void>> request_secrets();
    std::size_t open_secret_requests() const { return secret_requests_.size(); }
    // Room keys we asked our other verified devices for and did not get yet.
    std::size_t open_key_requests() const { return key_requests_.size(); }

    // Nothing received waits to be handled and nothing of ours is being sent.
    bool idle() const { return !draining_ && queue_.empty() && sending_ == 0; }

private:
    VerificationService(std::shared_ptr<Client> client, std::shared_ptr<E2eeDriver> e2ee,
                        std::shared_ptr<Recovery> recovery);
    void enqueue(const std::vector<json>& events);
    // Recent verification events of a room's timeline (decrypted where needed), tagged with the room.
    void enqueue_room(const std::string& room_id, const std::vector<std::shared_ptr<const json>>& events);
    QCoro::Task<void> handle_room_event(json event);
    QCoro::Task<Result<std::string>> send_to_room(std::string room_id, std::string type, json content);
    static QCoro::Task<void> drain(std::weak_ptr<VerificationService> weak);
    QCoro::Task<void> handle(json event);
    // One step the user took on `flow` (at the client's clock), then what it queued is sent.
    QCoro::Task<Result<void>> user_step(Flow flow, Result<void> (crypto::Verification::*step)(std::int64_t));
    QCoro::Task<Result<void>> flush(Flow flow);  // sends what the flow has queued, then reacts to its state
    // One flush of a flow sends at a time, the others wait in order: a peer that gets our done
    // before our MAC drops it and never finishes.
    class SendTurn;
    SendTurn send_turn(const crypto::Verification* flow);
    void end_send_turn(const crypto::Verification* flow);
    QCoro::Task<Result<crypto::PeerIdentity>> peer_identity(std::string user_id);
    QCoro::Task<Result<void>> send_to_device(std::string type, std::string user_id, std::vector<std::string> devices,
                                             json content);
    QCoro::Task<void> handle_secret_request(json event);
    QCoro::Task<void> handle_secret_send(json event);
    // Asks our other trusted devices for sessions that events need.
    QCoro::Task<void> request_room_keys(std::vector<E2eeDriver::MissingRoomKey> missing);
    // Our devices answer key requests only from devices they trust: once this device's trust
    // changes, the requests still open go out again (under new ids) to every trusted device.
    QCoro::Task<void> request_room_keys_again();
    QCoro::Task<void> renew_room_key_requests();
    static QCoro::Task<void> follow_own_state(std::weak_ptr<VerificationService> weak,
                                              kivo::WatchSubscription<crypto::OwnVerificationState> states);
    QCoro::Task<void> handle_key_request(json event);
    QCoro::Task<void> handle_forwarded_key(json event);
    std::vector<std::string> trusted_other_devices() const;
    bool trusted_own_device(const std::string& device_id) const;
    crypto::OwnVerificationKeys own_keys() const;
    void tick();

    std::weak_ptr<Client> client_;
    std::shared_ptr<E2eeDriver> e2ee_;
    std::shared_ptr<Recovery> recovery_;
    std::map<std::pair<std::string, std::string>, Flow> flows_;  // (user, flow id)
    std::set<Flow> finished_;                                    // outcome already applied
    std::deque<json> queue_;
    bool draining_ = false;
    int sending_ = 0;  // flushes under way
    struct Turns {
        std::deque<std::coroutine_handle<>> waiting;
    };
    std::map<const crypto::Verification*, Turns> send_turns_;  // flows with a flush sending
    std::set<std::string> sas_verified_devices_;
    std::map<std::string, std::string> secret_requests_;  // request id -> secret name
    struct KeyRequest {
        std::string request_id;
        std::string room_id;
        std::string sender_key;
        std::vector<std::string> asked;  // empty while no device of ours was trusted
        std::int64_t asked_at_ms = 0;
        bool renewed = false;  // asked again after a change of trust
    };
    std::map<std::string, KeyRequest> key_requests_;  // session id -> our open request
    // One renewal at a time; a trigger that comes while one runs has it go round once more.
    bool renewing_ = false;
    bool renew_again_ = false;
    // Requests from our own devices we do not trust (yet): answered once one is verified, dropped
    // after a while. Request id -> (received at, event).
    std::map<std::string, std::pair<std::int64_t, json>> deferred_key_requests_;
    std::optional<std::string> own_master_;
    std::unique_ptr<QTimer> timer_;
    std::shared_ptr<Client::RoomEventsObserver> room_events_;
    std::function<void(Flow)> on_request_;
    std::function<void(Flow)> on_change_;
};

}  // namespace mx
