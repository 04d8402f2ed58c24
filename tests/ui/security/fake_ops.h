/*
 * Stands in for the operations behind the dialog, with each answer in the test's hands. The three
 * awaited operations record their call and then suspend on a channel; sending a result through the
 * matching public sender resumes them. Confirming and cancelling are only recorded, and forgetting
 * the new key is counted and succeeds at once.
 */
#pragma once
// The layer below the security dialog as a test sees it: records what the dialog started and
// answers when the test says so.
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "ui/security/security_ops.h"

namespace security_test {

using kivo::Result;

class FakeOps final : public kivo::ui::security_view::SecurityOps {
public:
    // Each channel is split: the sender stays public for the test, and the receiver goes into an
    // optional because it exists only once make_channel has run in this body.
    FakeOps() {
        auto [rtx, rrx] = kivo::make_channel<Result<void>>();
        recover_tx = rtx;
        recover_rx_.emplace(std::move(rrx));
        auto [qtx, qrx] = kivo::make_channel<Result<std::string>>();
        request_tx = qtx;
        request_rx_.emplace(std::move(qrx));
        auto [atx, arx] = kivo::make_channel<Result<void>>();
        accept_tx = atx;
        accept_rx_.emplace(std::move(arx));
    }

    QCoro::Task<Result<void>> recover_with_key(mx::SecretString key) override {
        // Recorded before the suspension, so a test can check the key while the operation is still
        // unanswered.
        keys.emplace_back(key.view());
        auto r = co_await recover_rx_->next();
        // An empty value means the channel ended without an answer, which is reported as a
        // failure.
        if (!r) co_return kivo::fail("gone");
        co_return *r;
    }
    QCoro::Task<Result<std::string>> request_self_verification() override {
        ++requests;
        auto r = co_await request_rx_->next();
        if (!r) co_return kivo::fail("gone");
        co_return *r;
    }
    QCoro::Task<Result<void>> accept_incoming_request(std::string flow_id) override {
        accepted.push_back(flow_id);
        auto r = co_await accept_rx_->next();
        if (!r) co_return kivo::fail("gone");
        co_return *r;
    }
    void confirm_sas(std::string flow_id, bool matches) override { confirmed.emplace_back(flow_id, matches); }
    void cancel_verification(std::string flow_id) override { cancelled.push_back(flow_id); }
    QCoro::Task<Result<void>> forget_new_recovery_key() override {
        ++forgotten;
        co_return Result<void>{};
    }

    std::vector<std::string> keys;
    int requests = 0;
    std::vector<std::string> accepted;
    std::vector<std::pair<std::string, bool>> confirmed;
    std::vector<std::string> cancelled;
    int forgotten = 0;
    kivo::Sender<Result<void>> recover_tx;
    kivo::Sender<Result<std::string>> request_tx;
    kivo::Sender<Result<void>> accept_tx;

private:
    std::optional<kivo::Channel<Result<void>>> recover_rx_;
    std::optional<kivo::Channel<Result<std::string>>> request_rx_;
    std::optional<kivo::Channel<Result<void>>> accept_rx_;
};

}  // namespace security_test
