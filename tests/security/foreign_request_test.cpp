// The security service in a signed-in main view against tools/homeserver: a verification request
// that comes from someone else's account reaches the service and shows nothing; the person only
// ever sees requests from their own other devices.
#include <QtQml/qqmlextensionplugin.h>

#include <stdexcept>

#include "main_view_fixture.h"
#include "matrix/client/verification_service.h"
#include "support/client_thread.h"

Q_IMPORT_QML_PLUGIN(Kivo_Ui_MainPlugin)

using namespace main_view_test;
using Phase = kivo::ui::security_view::SecurityView::Phase;

namespace {

class ForeignRequestTest : public MainViewTest {
protected:
    void TearDown() override {
        others_.clear();
        MainViewTest::TearDown();
    }
    // What `fn` gives on the client thread; a job that does not finish in time fails the test.
    template <class F>
    auto on_client(F fn) {
        auto result = kivo::test::on_client(owner_.handle(), std::move(fn), kServerWaitMs);
        if (!result) throw std::runtime_error("the client thread did not finish in time");
        return std::move(*result);
    }
    // Another signed-in session of ours, in a data folder of its own.
    std::shared_ptr<kivo::session::ActiveSession> sign_in(const std::string& user, const std::string& password) {
        const auto dir = dir_.path() / ("other-" + std::to_string(others_.size()));
        auto session = kivo::test::sign_in_on_client(owner_.handle(), dir, server_->base_url_string(), user, password,
                                                     {}, kServerWaitMs);
        EXPECT_TRUE(session) << "the sign-in did not finish";
        if (!session) return nullptr;
        EXPECT_TRUE(*session) << session->error().display();
        if (!*session) return nullptr;
        others_.push_back(**session);
        return **session;
    }
    std::string device_of(const std::shared_ptr<kivo::session::ActiveSession>& s) {
        return on_client([client = s->client]() -> QCoro::Task<std::string> { co_return client->device_id()->str(); });
    }
    // Alice's service holds that flow and has nothing left to handle: whatever it told the
    // dialog about it is on the way.
    bool alice_handled(const std::string& from, const std::string& flow) {
        return kivo::test::wait_until(
            [&] {
                return on_client([v = session_->encryption.verification, from, flow]() -> QCoro::Task<bool> {
                    co_return v->get_request(from, flow) != nullptr && v->idle();
                });
            },
            kServerWaitMs);
    }

    std::vector<std::shared_ptr<kivo::session::ActiveSession>> others_;
};

using Flow = std::shared_ptr<mx::crypto::Verification>;
using Ask = std::function<QCoro::Task<kivo::Result<Flow>>(const std::shared_ptr<mx::VerificationService>&,
                                                          std::string room, std::string user, std::string device)>;

TEST_F(ForeignRequestTest, ARequestFromAnotherAccountShowsNothingOneFromOurOwnDeviceDoes) {
    cross_sign_alice_elsewhere();  // this device is unverified: its banner shows
    open();
    wait_for_rooms(7);
    ASSERT_TRUE(kivo::test::wait_until([&] { return shown("verify-now"); }, kServerWaitMs));
    auto* security = view_->security();
    // Every request the dialog took up, by the device that sent it.
    std::vector<QString> taken;
    bool was_incoming = false;
    QObject listening;  // goes before what it writes to
    QObject::connect(security, &kivo::ui::security_view::SecurityView::changed, &listening, [&] {
        const bool incoming = security->phase() == Phase::IncomingRequest;
        if (incoming && !was_incoming) taken.push_back(security->request_detail());
        was_incoming = incoming;
    });
    const std::string alice_device = device_of(session_);
    auto bob = sign_in("bob", "bob-secret");
    ASSERT_TRUE(bob);
    const std::string team = rooms_.at("Team Chat");

    struct Case {
        const char* what;
        Ask ask;
    };
    const Case foreign[] = {
        {"to this device from one of bob's",
         [](auto v, std::string, std::string user, std::string device) {
             return v->request_device_verification(std::move(user), std::move(device));
         }},
        {"in a room we share with bob",
         [](auto v, std::string room, std::string user, std::string) {
             return v->request_verification_in_room(std::move(room), std::move(user));
         }},
    };
    for (const auto& c : foreign) {
        SCOPED_TRACE(c.what);
        auto flow = on_client([v = bob->encryption.verification, ask = c.ask, team, user = alice_.user_id,
                               alice_device] { return ask(v, team, user, alice_device); });
        ASSERT_TRUE(flow) << flow.error().display();
        const std::string id = on_client([f = *flow]() -> QCoro::Task<std::string> { co_return f->flow_id(); });
        ASSERT_TRUE(alice_handled(bob_.user_id, id));
        QCoreApplication::processEvents();
        EXPECT_EQ(security->phase(), Phase::Start);
        EXPECT_FALSE(shown("dialog-security"));
        EXPECT_TRUE(shown("verify-now"));
    }

    // The same request from another device of Alice's comes after them on the same roads, and is
    // the first one the dialog takes up.
    auto other = sign_in("alice", kPassword);
    ASSERT_TRUE(other);
    const std::string other_device = device_of(other);
    auto own = on_client([v = other->encryption.verification, user = alice_.user_id, alice_device] {
        return v->request_device_verification(user, alice_device);
    });
    ASSERT_TRUE(own) << own.error().display();
    ASSERT_TRUE(kivo::test::wait_until([&] { return security->phase() == Phase::IncomingRequest; }, kServerWaitMs));
    EXPECT_EQ(taken, std::vector<QString>{QString::fromStdString(other_device)});
    EXPECT_TRUE(kivo::test::wait_until([&] { return shown("dialog-security"); }, kServerWaitMs));
}

}  // namespace
