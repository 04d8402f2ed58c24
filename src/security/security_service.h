#pragma once
// The background half of device verification: follows this device's verification state and the
// verification flows of the Matrix library, answers what the protocol asks of us without the person
// (accepting the other side's SAS start, starting SAS when the other device is slow), and reports
// what the person has to see as SecurityUpdate messages on one channel. Holds at most one flow at a
// time: a flow that ends frees its slot; an incoming request while one runs is cancelled. Client
// thread only; the dialog reaches it through the run time.
#include <chrono>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/channel.h"
#include "core/error.h"
#include "matrix/core/secret.h"
#include "security/security_update.h"

namespace mx {
class Client;
class E2eeDriver;
class Recovery;
class VerificationService;
namespace crypto {
class Verification;
}
}  // namespace mx

namespace kivo::security {

// Texts of the service's own failures.
inline constexpr const char* kNoSession = "нет сессии";
inline constexpr const char* kRequestGone = "запрос уже недействителен";
inline constexpr const char* kSasGone = "сверка уже завершена";
inline constexpr const char* kMismatchText = "Символы не совпали";
inline constexpr const char* kNoIdentity =
    "Ключи аккаунта ещё не загружены. Попробуйте через минуту или используйте ключ восстановления.";

class SecurityService : public std::enable_shared_from_this<SecurityService> {
public:
    using Flow = std::shared_ptr<mx::crypto::Verification>;

    // Takes over the library's request and change callbacks for the client's lifetime.
    static std::shared_ptr<SecurityService> start(std::shared_ptr<mx::Client> client,
                                                  std::shared_ptr<mx::E2eeDriver> e2ee,
                                                  std::shared_ptr<mx::Recovery> recovery,
                                                  std::shared_ptr<mx::VerificationService> verification,
                                                  Sender<SecurityUpdate> updates);

    // The key (or passphrase) with white space trimmed from both ends, nothing else changed.
    QCoro::Task<Result<void>> recover_with_key(mx::SecretString key);
    // Asks our other devices; returns the new flow's id. A flow still running is cancelled first.
    QCoro::Task<Result<std::string>> request_self_verification();
    QCoro::Task<Result<void>> accept_incoming_request(std::string flow_id);
    QCoro::Task<Result<void>> confirm_sas(std::string flow_id, bool matches);
    // Cancels that flow with m.user when it still runs and frees the slot it held. Errors ignored.
    QCoro::Task<void> cancel_verification(std::string flow_id);

    // The flow in the slot, or empty.
    std::string current_flow() const;
    // How long a request we sent stays ready before we start SAS ourselves.
    void set_start_sas_delay(std::chrono::milliseconds d) { start_sas_delay_ = d; }

private:
    SecurityService(std::shared_ptr<mx::Client> client, std::shared_ptr<mx::E2eeDriver> e2ee,
                    std::shared_ptr<mx::Recovery> recovery, std::shared_ptr<mx::VerificationService> verification,
                    Sender<SecurityUpdate> updates);
    void on_request(const Flow& flow);
    void on_change(const Flow& flow);
    void send(SecurityUpdate update) const;
    void fail_flow(const Flow& flow, std::string text);
    static QCoro::Task<void> forward_own_state(std::weak_ptr<SecurityService> weak);
    static QCoro::Task<void> start_sas_if_idle(std::weak_ptr<SecurityService> weak, Flow flow);
    static QCoro::Task<void> accept_started_sas(std::weak_ptr<SecurityService> weak, Flow flow);
    QCoro::Task<void> cancel_flow(Flow flow);

    std::weak_ptr<mx::Client> client_;
    std::shared_ptr<mx::E2eeDriver> e2ee_;
    std::shared_ptr<mx::Recovery> recovery_;
    std::shared_ptr<mx::VerificationService> verification_;
    Sender<SecurityUpdate> updates_;
    Flow current_;
    int reported_state_ = -1;  // the state of current_ reported last
    std::chrono::milliseconds start_sas_delay_{1500};
};

}  // namespace kivo::security
