#include "ui/security/security_ops.h"

#include "matrix/client/client.h"
#include "matrix/client/recovery.h"
#include "security/security_service.h"
#include "session/services.h"

namespace kivo::ui::security_view {

namespace {

using security::SecurityService;

// The service, once started; read and written on the client thread only. Work is queued there in
// the order it was spawned, so the start always runs before any operation.
struct ServiceSlot {
    std::shared_ptr<SecurityService> service;
    std::shared_ptr<mx::Recovery> recovery;
};

class ServiceOps final : public SecurityOps {
public:
    ServiceOps(Runtime runtime, std::shared_ptr<ServiceSlot> slot)
        : runtime_(std::move(runtime)), slot_(std::move(slot)) {}
    // The view lets go of us on its own thread, but the service (and the verification service with
    // its timer, once the session let go of it at sign-out) belongs to the client thread: the last
    // reference is dropped there.
    ~ServiceOps() override {
        runtime_.post([slot = std::move(slot_)]() mutable { slot.reset(); });
    }

    QCoro::Task<Result<void>> recover_with_key(mx::SecretString key) override {
        auto job = [slot = slot_, key = std::move(key)]() mutable -> QCoro::Task<Result<void>> {
            if (!slot->service) co_return fail(security::kNoSession);
            co_return co_await slot->service->recover_with_key(std::move(key));
        };
        co_return co_await runtime_.spawn(std::move(job));
    }
    QCoro::Task<Result<std::string>> request_self_verification() override {
        auto job = [slot = slot_]() -> QCoro::Task<Result<std::string>> {
            if (!slot->service) co_return fail(security::kNoSession);
            co_return co_await slot->service->request_self_verification();
        };
        co_return co_await runtime_.spawn(std::move(job));
    }
    QCoro::Task<Result<void>> accept_incoming_request(std::string flow_id) override {
        auto job = [slot = slot_, flow_id = std::move(flow_id)]() -> QCoro::Task<Result<void>> {
            if (!slot->service) co_return fail(security::kRequestGone);
            co_return co_await slot->service->accept_incoming_request(flow_id);
        };
        co_return co_await runtime_.spawn(std::move(job));
    }
    void confirm_sas(std::string flow_id, bool matches) override {
        runtime_.spawn_detached([slot = slot_, flow_id = std::move(flow_id), matches]() -> QCoro::Task<void> {
            if (slot->service) (void)co_await slot->service->confirm_sas(flow_id, matches);
        });
    }
    void cancel_verification(std::string flow_id) override {
        runtime_.spawn_detached([slot = slot_, flow_id = std::move(flow_id)]() -> QCoro::Task<void> {
            if (slot->service) co_await slot->service->cancel_verification(flow_id);
        });
    }
    QCoro::Task<Result<void>> forget_new_recovery_key() override {
        auto job = [slot = slot_]() -> QCoro::Task<Result<void>> {
            if (!slot->recovery) co_return fail(security::kNoSession);
            co_return co_await slot->recovery->forget_new_recovery_key();
        };
        co_return co_await runtime_.spawn(std::move(job));
    }

private:
    Runtime runtime_;
    std::shared_ptr<ServiceSlot> slot_;
};

}  // namespace

SecurityStart start_security(Runtime runtime, const std::shared_ptr<session::ActiveSession>& session) {
    auto [tx, rx] = make_channel<security::SecurityUpdate>();
    auto slot = std::make_shared<ServiceSlot>();
    auto& enc = session->encryption;
    // Queued ahead of everything the service will say: the dialog shows it first.
    if (enc.new_recovery_key) {
        security::SecurityUpdate u;
        u.kind = security::SecurityUpdate::Kind::RecoveryKeyCreated;
        u.recovery_key = std::move(*enc.new_recovery_key);
        enc.new_recovery_key.reset();
        (void)tx.send(std::move(u));
    }
    runtime.spawn_detached([slot, tx, client = session->client, e2ee = enc.e2ee, recovery = enc.recovery,
                            verification = enc.verification]() -> QCoro::Task<void> {
        slot->recovery = recovery;
        if (client && e2ee && recovery && verification)
            slot->service = SecurityService::start(client, e2ee, recovery, verification, tx);
        co_return;
    });
    return SecurityStart{std::make_shared<ServiceOps>(runtime, std::move(slot)), std::move(rx)};
}

}  // namespace kivo::ui::security_view
