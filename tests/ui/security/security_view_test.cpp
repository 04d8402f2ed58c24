// The security dialog's phases against a recorded layer below: which updates it takes, which it
// drops (other flows, the wrong phase), what it starts and cancels, the key input's rules and the
// onboarding presentation.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "core/runtime.h"
#include "fake_ops.h"
#include "support/qt_wait.h"
#include "ui/security/security_view.h"

namespace security_test {
namespace {

using kivo::security::SecurityUpdate;
using kivo::ui::security_view::SecurityView;
using Kind = SecurityUpdate::Kind;
using Phase = SecurityView::Phase;
using Mode = SecurityView::Mode;
using Screen = SecurityView::Screen;
using kivo::test::wait_until;

// The builders below start from this one. Only the kind and flow id are set here; the id stays
// empty unless given, which suits updates tied to no verification, such as the device state or a
// new recovery key.
SecurityUpdate update(Kind kind, std::string flow = {}) {
    SecurityUpdate u;
    u.kind = kind;
    u.flow_id = std::move(flow);
    return u;
}
// Two states are sent in these tests. 2 brings the onboarding page to its choice; 1 closes that
// page and makes a later request count as a new device being verified. 0 is what the view reports
// when no state has arrived.
SecurityUpdate own_state(std::uint8_t s) {
    auto u = update(Kind::OwnDeviceState);
    u.state = s;
    return u;
}
// The default name and id are for tests that look only at the flow. The name is read back as
// device_name(), the id as request_detail().
SecurityUpdate received(std::string flow, std::string name = "Телефон", std::string id = "PHONE") {
    auto u = update(Kind::RequestReceived, std::move(flow));
    u.device_name = std::move(name);
    u.device_id = std::move(id);
    return u;
}
// The picture is the same seven times, so the index in the name is what tells the entries apart:
// the last one is "Собака 6", which proves that both count and order survive.
SecurityUpdate emojis(std::string flow) {
    auto u = update(Kind::SasEmojis, std::move(flow));
    for (int i = 0; i < 7; ++i) u.emojis.emplace_back("🐶", "Собака " + std::to_string(i));
    return u;
}
SecurityUpdate failed(std::string flow, std::string text) {
    auto u = update(Kind::VerificationFailed, std::move(flow));
    u.text = std::move(text);
    return u;
}

// For checks that nothing happens, where there is no condition to wait for. Five rounds of the
// event loop let already queued results reach the view before its phase is read; it does not wait
// for work still running elsewhere.
void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// The fixture is built anew for each test but lives through a whole table loop inside one, so
// loops that compare the recorded calls exactly replace ops_ themselves.
class SecurityDialog : public ::testing::Test {
protected:
    // Every call opens a new channel and overwrites updates_, so a send reaches only the view made
    // last. The view gets the ops_ of that moment: replace ops_ before calling this, not after.
    // The 15 second default keeps the onboarding time-out out of tests that are not about it;
    // those pass 50 ms.
    std::unique_ptr<SecurityView> make(bool onboarding = false,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        auto [tx, rx] = kivo::make_channel<SecurityUpdate>();
        updates_ = tx;
        return std::make_unique<SecurityView>(owner_.handle(), ops_, std::move(rx), QStringLiteral("@a:server"),
                                              onboarding, timeout);
    }
    // An incoming request from f1 accepted and compared up to the emoji.
    void to_emoji(SecurityView& v, const std::string& flow) {
        v.apply_update(received(flow));
        v.accept_request();
        v.apply_update(update(Kind::RequestReady, flow));
        v.apply_update(emojis(flow));
        // A fatal assertion needs a void function and leaves only this helper, not the test that
        // called it.
        ASSERT_EQ(v.phase(), Phase::CompareEmoji);
    }

    // The views are locals of the test bodies, so they are destroyed before the runtime and the
    // recorder they were built on.
    kivo::RuntimeOwner owner_;
    std::shared_ptr<FakeOps> ops_ = std::make_shared<FakeOps>();
    kivo::Sender<SecurityUpdate> updates_;
};

TEST_F(SecurityDialog, IncomingRequestIsComparedAndConfirmed) {
    auto v = make();
    // State 2 is why verifying_new_device() is false below; with state 1 the same request makes it
    // true.
    v->apply_update(own_state(2));
    v->apply_update(received("f1", "Телефон", "PHONE"));
    EXPECT_EQ(v->mode(), Mode::Opened);
    EXPECT_EQ(v->phase(), Phase::IncomingRequest);
    EXPECT_EQ(v->device_name(), "Телефон");
    EXPECT_EQ(v->request_detail(), "PHONE");
    EXPECT_FALSE(v->verifying_new_device());
    v->accept_request();
    EXPECT_EQ(v->phase(), Phase::Preparing);
    EXPECT_EQ(ops_->accepted, std::vector<std::string>{"f1"});
    // Accepting has already moved the phase to Preparing, so this leaves it there. For our own
    // request the same update is what moves RequestSent on to Preparing.
    v->apply_update(update(Kind::RequestReady, "f1"));
    EXPECT_EQ(v->phase(), Phase::Preparing);
    v->apply_update(emojis("f1"));
    ASSERT_EQ(v->screen(), Screen::CompareEmoji);
    ASSERT_EQ(v->emojis().size(), 7);
    EXPECT_EQ(v->emojis()[6].toMap()["name"].toString(), "Собака 6");
    v->answer_sas(true);
    // A "yes" leaves the comparison at once, while a "no" keeps the emoji up until the failure
    // arrives from below.
    EXPECT_EQ(v->phase(), Phase::Waiting);
    ASSERT_EQ(ops_->confirmed.size(), 1u);
    EXPECT_EQ(ops_->confirmed[0], std::make_pair(std::string("f1"), true));
    v->apply_update(update(Kind::SasConfirmed, "f1"));
    v->apply_update(update(Kind::VerificationDone, "f1"));
    EXPECT_EQ(v->phase(), Phase::Done);
    // The second done of the same flow changes nothing; leaving a finished flow cancels nothing.
    v->apply_update(update(Kind::VerificationDone, "f1"));
    v->cancel_flow();
    EXPECT_EQ(v->mode(), Mode::Closed);
    EXPECT_TRUE(ops_->cancelled.empty());
}

TEST_F(SecurityDialog, UpdatesOfOtherFlowsAreDropped) {
    auto v = make();
    to_emoji(*v, "f1");
    // Three strangers in turn: a failure of an earlier flow, a success of another one, and an
    // empty id, which must not pass as matching whatever is followed. The failure with the right
    // id then takes effect, so it was the id that kept the others out.
    v->apply_update(failed("f0", "old flow"));
    v->apply_update(update(Kind::VerificationDone, "f2"));
    v->apply_update(update(Kind::SasConfirmed, ""));
    EXPECT_EQ(v->phase(), Phase::CompareEmoji);
    v->apply_update(failed("f1", "The user cancelled"));
    EXPECT_EQ(v->phase(), Phase::Failed);
    EXPECT_EQ(v->failed_text(), "The user cancelled");
}

TEST_F(SecurityDialog, SecondVerificationInTheSameSession) {
    auto v = make();
    to_emoji(*v, "f1");
    v->apply_update(failed("f1", "The user cancelled"));
    v->cancel_flow();
    // The failure has already cleared the followed id, so closing the failed card still calls
    // down, with an empty id. Closing after Done makes no such call.
    EXPECT_EQ(ops_->cancelled, std::vector<std::string>{""});  // the flow had ended already
    ops_->cancelled.clear();
    // Closed at Start: the next request opens the card again and is followed on its own.
    v->apply_update(received("f2", "Ноутбук", "LAPTOP"));
    EXPECT_EQ(v->mode(), Mode::Opened);
    EXPECT_EQ(v->followed_flow(), "f2");
    v->accept_request();
    // Preparing is the phase that takes emoji, so the flow id alone has to keep these out. The
    // same update for f2 is accepted right after.
    v->apply_update(emojis("f1"));  // a late word of the first flow
    EXPECT_EQ(v->phase(), Phase::Preparing);
    v->apply_update(emojis("f2"));
    v->answer_sas(true);
    // Done is reached here without a SasConfirmed before it, so that update is not a required
    // step.
    v->apply_update(update(Kind::VerificationDone, "f2"));
    EXPECT_EQ(v->phase(), Phase::Done);
    EXPECT_EQ(ops_->accepted, (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(ops_->confirmed.back(), std::make_pair(std::string("f2"), true));
}

// The dialog follows one flow at a time. A request that comes during key entry or a comparison is
// cancelled below under its own id, and what the person was doing stays as it was.
TEST_F(SecurityDialog, RequestWhileBusyIsCancelled) {
    struct Case {
        const char* name;
        std::function<void(SecurityView&)> to;
    };
    const std::vector<Case> cases = {
        {"key entry", [](SecurityView& v) { v.open_key_entry(); }},
        {"comparing", [this](SecurityView& v) { to_emoji(v, "f1"); }},
        {"waiting",
         [this](SecurityView& v) {
             to_emoji(v, "f1");
             v.answer_sas(true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder for each row, set before make(), so that the list of cancelled flows
        // compared below holds this row's calls only.
        ops_ = std::make_shared<FakeOps>();
        auto v = make();
        c.to(*v);
        const auto before = v->phase();
        v->apply_update(received("f9"));
        EXPECT_EQ(v->phase(), before);
        // Phrased as "not f9" because the key entry row follows no flow at all, while the other
        // two still follow f1.
        EXPECT_NE(v->followed_flow(), "f9");
        EXPECT_EQ(ops_->cancelled, std::vector<std::string>{"f9"});
    }
}

// With no flow followed yet, the phase alone decides whether a failure counts. In the "request
// sent" row no id has come back, and the failure of f1 is still shown; in the choice and key entry
// rows, equally without a flow, it is dropped.
TEST_F(SecurityDialog, FailureIsShownOnlyInVerifyingPhases) {
    struct Case {
        const char* name;
        std::function<void(SecurityView&)> to;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"choose", [](SecurityView& v) { v.open(); }, false},
        {"key entry", [](SecurityView& v) { v.open_key_entry(); }, false},
        {"request sent",
         [](SecurityView& v) {
             v.open();
             v.request_verification();
         },
         true},
        {"incoming", [](SecurityView& v) { v.apply_update(received("f1")); }, true},
        {"comparing", [this](SecurityView& v) { to_emoji(v, "f1"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = make();
        c.to(*v);
        const auto before = v->phase();
        v->apply_update(failed("f1", "m.timeout reason"));
        EXPECT_EQ(v->phase() == Phase::Failed, c.shown);
        // A dropped failure must also leave the phase where it was, not merely avoid Failed.
        if (!c.shown) {
            EXPECT_EQ(v->phase(), before);
        }
    }
}

// The library times a silent peer out at each step of our own request; whichever screen waits
// then, the dialog shows the reason as given, and closing it goes back to the start.
TEST_F(SecurityDialog, ATimedOutStepShowsTheReasonOnWhicheverScreenWaits) {
    // Each row stops the same exchange one step later. The last one runs RequestSent, Preparing,
    // CompareEmoji and, after the "yes", Waiting.
    struct Case {
        const char* step;
        std::vector<SecurityUpdate> before;  // what the peer did before it went silent
        bool answered;                       // we confirmed the emoji
        Phase waiting;
    };
    const std::vector<Case> cases = {
        {"the peer never accepts", {}, false, Phase::RequestSent},
        {"the peer's key never comes", {update(Kind::RequestReady, "f7")}, false, Phase::Preparing},
        {"the peer's MAC never comes", {update(Kind::RequestReady, "f7"), emojis("f7")}, true, Phase::Waiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        ops_ = std::make_shared<FakeOps>();
        auto v = make();
        v->open();
        v->request_verification();
        ops_->request_tx.send(std::string("f7"));
        // The id of our own request comes back asynchronously. The peer's updates are applied only
        // once f7 is followed, so they are matched against a known flow.
        ASSERT_TRUE(wait_until([&] { return v->followed_flow() == "f7"; }));
        for (const auto& u : c.before) v->apply_update(u);
        if (c.answered) v->answer_sas(true);
        ASSERT_EQ(v->phase(), c.waiting);

        v->apply_update(failed("f7", "The verification timed out"));
        EXPECT_EQ(v->screen(), Screen::Failed);
        EXPECT_EQ(v->failed_text(), "The verification timed out");
        v->cancel_flow();
        EXPECT_EQ(v->phase(), Phase::Start);
    }
}

// A "no" is passed down as false and the phase does not move by itself; the failure reported from
// below ends the comparison.
TEST_F(SecurityDialog, MismatchWaitsForTheServiceThenExplains) {
    auto v = make();
    to_emoji(*v, "f1");
    v->answer_sas(false);
    EXPECT_EQ(v->phase(), Phase::CompareEmoji);
    EXPECT_EQ(ops_->confirmed.back(), std::make_pair(std::string("f1"), false));
    v->apply_update(failed("f1", "Символы не совпали"));
    EXPECT_EQ(v->screen(), Screen::Failed);
    // Other reasons in these tests are shown word for word. This one gets a warning about a
    // possible interception added, so only the start is compared.
    EXPECT_TRUE(v->failed_text().startsWith("Символы не совпали — возможно, соединение перехвачено."));
}

TEST_F(SecurityDialog, OwnRequestFollowsItsFlowAndFailsOnlyWhileShown) {
    auto v = make();
    v->open();
    v->request_verification();
    EXPECT_EQ(v->phase(), Phase::RequestSent);
    EXPECT_EQ(ops_->requests, 1);
    ops_->request_tx.send(std::string("f7"));
    ASSERT_TRUE(wait_until([&] { return v->followed_flow() == "f7"; }));
    // f8 is not the flow our request got, so being ready means nothing here; f7 moves the phase
    // one line later.
    v->apply_update(update(Kind::RequestReady, "f8"));
    EXPECT_EQ(v->phase(), Phase::RequestSent);
    v->apply_update(update(Kind::RequestReady, "f7"));
    EXPECT_EQ(v->phase(), Phase::Preparing);

    // A failure after the person went back is not shown.
    v->back_to_choice();
    // Going back cancels the flow already known by its id. The next request is left before it gets
    // one.
    EXPECT_EQ(ops_->cancelled, std::vector<std::string>{"f7"});
    v->request_verification();
    v->back_to_choice();
    ops_->request_tx.send(kivo::fail("Ключи аккаунта ещё не загружены."));
    // The dropped failure leaves no trace to wait for, so the queued result is given time to
    // arrive before the phase is checked.
    settle();
    EXPECT_EQ(v->phase(), Phase::Choose);

    // Shown while the request screen is still up.
    v->request_verification();
    ops_->request_tx.send(kivo::fail("нет сессии"));
    ASSERT_TRUE(wait_until([&] { return v->phase() == Phase::Failed; }));
    EXPECT_EQ(v->failed_text(), "нет сессии");
}

TEST_F(SecurityDialog, RequestThatLandsAfterThePersonLeftIsCancelled) {
    auto v = make();
    v->open();
    v->request_verification();
    // Leaving at this point finds no flow id to cancel, since the request has not been answered.
    // The view has to remember that it was abandoned and cancel f5 when the id lands, or the peer
    // would be left with a live request.
    v->use_key_instead();
    EXPECT_EQ(v->phase(), Phase::KeyEntry);
    // Drops whatever leaving itself recorded, so the wait below ends only on the late
    // cancellation.
    ops_->cancelled.clear();
    ops_->request_tx.send(std::string("f5"));
    ASSERT_TRUE(wait_until([&] { return !ops_->cancelled.empty(); }));
    EXPECT_EQ(ops_->cancelled, std::vector<std::string>{"f5"});
    EXPECT_EQ(v->phase(), Phase::KeyEntry);
    // Its failure report does not replace the key entry.
    v->apply_update(failed("f5", "The user cancelled"));
    EXPECT_EQ(v->phase(), Phase::KeyEntry);
}

// Unlike a failed request of our own, which is dropped once its screen is left, a failed accept is
// shown even after the emoji have replaced the preparing screen: without the accept the comparison
// has no basis.
TEST_F(SecurityDialog, AcceptFailureIsShownWhateverThePhase) {
    auto v = make();
    v->apply_update(received("f1"));
    v->accept_request();
    v->apply_update(emojis("f1"));
    ops_->accept_tx.send(kivo::fail("запрос уже недействителен"));
    ASSERT_TRUE(wait_until([&] { return v->phase() == Phase::Failed; }));
    EXPECT_EQ(v->failed_text(), "запрос уже недействителен");
}

TEST_F(SecurityDialog, RecoveryKeyIsMaskedTrimmedAndWiped) {
    auto v = make();
    v->open_key_entry();
    EXPECT_FALSE(v->key_shown());
    v->toggle_key_shown();
    EXPECT_TRUE(v->key_shown());
    EXPECT_EQ(v->key_note(), "48 символов, группы по 4. Регистр важен, пробелы не важны.");

    // Whitespace alone is no key. Both the flag and the submit call have to refuse it, because
    // Enter can reach the call without the button.
    v->set_key_text(" \t\n ");
    EXPECT_FALSE(v->can_submit());
    v->submit_recovery_key();
    EXPECT_TRUE(ops_->keys.empty());

    v->set_key_text("  EsTc abcd 1234\n");
    EXPECT_TRUE(v->can_submit());
    v->submit_recovery_key();
    // Only the ends are trimmed: "  EsTc abcd 1234\n" goes down as "EsTc abcd 1234", with the
    // inner spaces kept.
    ASSERT_EQ(ops_->keys, std::vector<std::string>{"EsTc abcd 1234"});
    EXPECT_TRUE(v->busy());
    EXPECT_FALSE(v->can_submit());
    // While the first attempt runs, a second submit must not start another; the count of keys
    // stays at one.
    v->submit_recovery_key();  // Enter again while the key is tried
    EXPECT_EQ(ops_->keys.size(), 1u);

    ops_->recover_tx.send(kivo::fail("wrong recovery key"));
    ASSERT_TRUE(wait_until([&] { return !v->busy(); }));
    EXPECT_EQ(v->phase(), Phase::KeyEntry);
    EXPECT_TRUE(v->key_error());
    EXPECT_EQ(v->key_note(), "Не подошёл ключ: wrong recovery key");
    // The input still holds the text exactly as typed, because trimming applies to what is passed
    // down and not to the field.
    EXPECT_EQ(v->key_text(), "  EsTc abcd 1234\n");  // kept to correct
    v->set_key_text("EsTc abcd 12345");
    EXPECT_FALSE(v->key_error());

    v->submit_recovery_key();
    // An empty Result is success. The key is wiped together with the move to Done, so it does not
    // outlive its use in the input.
    ops_->recover_tx.send(kivo::Result<void>{});
    ASSERT_TRUE(wait_until([&] { return v->phase() == Phase::Done; }));
    EXPECT_TRUE(v->key_text().isEmpty());

    // Cancelling wipes it too.
    v->open_key_entry();
    v->set_key_text("secret");
    v->cancel_flow();
    EXPECT_TRUE(v->key_text().isEmpty());
}

// The return value tells whether the press was used: true when it closed the card, false when the
// card is already closed or the view is the onboarding page. Closing this way cancels the flow
// just as cancel_flow() does.
TEST_F(SecurityDialog, EscapeClosesTheCardAndCancelsTheRunningFlow) {
    auto v = make();
    to_emoji(*v, "f1");
    EXPECT_TRUE(v->escape());
    EXPECT_EQ(v->mode(), Mode::Closed);
    EXPECT_EQ(v->phase(), Phase::Start);
    EXPECT_EQ(ops_->cancelled, std::vector<std::string>{"f1"});
    EXPECT_FALSE(v->escape());
    auto page = make(true);
    EXPECT_FALSE(page->escape());  // the onboarding page has no key listener
    EXPECT_EQ(page->mode(), Mode::Onboarding);
}

TEST_F(SecurityDialog, OnboardingLoadsThenFollowsTheDeviceState) {
    {
        auto v = make(true);
        // The page stays on Loading until the first device state arrives. State 1 leaves nothing
        // to ask, so it closes by itself.
        EXPECT_EQ(v->screen(), Screen::Loading);
        v->apply_update(own_state(1));
        EXPECT_EQ(v->mode(), Mode::Closed);
    }
    {
        auto v = make(true);
        v->apply_update(own_state(2));
        EXPECT_EQ(v->screen(), Screen::Choice);
        // Skipping takes two steps: this call only brings up the confirmation, which can be taken
        // back, and cancel_flow() from there closes the page.
        v->skip_or_later();
        EXPECT_EQ(v->screen(), Screen::SkipConfirm);
        v->hide_skip_confirmation();
        EXPECT_EQ(v->screen(), Screen::Choice);
        v->skip_or_later();
        v->cancel_flow();  // "Всё равно пропустить"
        EXPECT_EQ(v->mode(), Mode::Closed);
    }
    {
        auto v = make(true, std::chrono::milliseconds(50));
        // If no state arrives in time, the page closes instead of holding the person on Loading,
        // and the state stays at 0.
        ASSERT_TRUE(wait_until([&] { return v->mode() == Mode::Closed; }));
        EXPECT_EQ(v->verification_state(), 0);
    }
    {
        // A state that arrived before the time-out keeps the page.
        auto v = make(true, std::chrono::milliseconds(50));
        v->apply_update(own_state(2));
        // The wait ends once the timer no longer runs, whether it was stopped or ran out. Either
        // way the page must still be there.
        ASSERT_TRUE(wait_until([&] { return !v->onboarding_timer_running(); }));
        EXPECT_EQ(v->mode(), Mode::Onboarding);
    }
}

TEST_F(SecurityDialog, UpdatesArriveThroughTheChannel) {
    auto v = make();
    updates_.send(own_state(2));
    updates_.send(received("f1"));
    // Updates are applied in the order sent, so once the request shows, the state sent before it
    // is in place and can be read without another wait. Most other tests call apply_update()
    // directly and skip the channel.
    ASSERT_TRUE(wait_until([&] { return v->phase() == Phase::IncomingRequest; }));
    EXPECT_EQ(v->verification_state(), 2);
    EXPECT_TRUE(v->verifying_new_device() == false);
    // A verified device vouching for a new sign-in.
    auto w = make();
    w->apply_update(own_state(1));
    w->apply_update(received("f2"));
    EXPECT_TRUE(w->verifying_new_device());
}

TEST_F(SecurityDialog, ScreensFollowPhaseAndPayloads) {
    auto v = make();
    EXPECT_EQ(v->screen(), Screen::None);
    v->open();
    EXPECT_EQ(v->screen(), Screen::Choice);
    // The choice screen does not count as busy: a request arriving there is taken, not cancelled
    // as it is during key entry.
    v->apply_update(received("f1"));
    v->accept_request();
    auto numbers = update(Kind::SasDecimals, "f1");
    numbers.decimals = {1024, 7, 9191};
    v->apply_update(numbers);
    EXPECT_EQ(v->screen(), Screen::CompareDecimals);
    // Numbers are joined by two spaces and not padded, so 7 stays "7" between 1024 and 9191.
    EXPECT_EQ(v->decimals_text(), "1024  7  9191");
    // An empty reason stays empty; the view puts no text of its own in its place.
    v->apply_update(failed("f1", ""));
    EXPECT_EQ(v->failed_text(), "");
}

// ---- the recovery key of a new account ----

SecurityUpdate new_key(std::string key) {
    // No flow id: the key belongs to the account, not to a verification, so the view must take it
    // whatever flow it follows.
    auto u = update(Kind::RecoveryKeyCreated);
    u.recovery_key = mx::SecretString(key);
    return u;
}

// The key exists nowhere else: nothing but the person's "kept" takes it off the screen, and no
// verification update or other action replaces it.
TEST_F(SecurityDialog, NewRecoveryKeyStaysUntilKept) {
    // 50 ms lets the onboarding time-out really pass during the first attempt below.
    auto v = make(true, std::chrono::milliseconds(50));
    v->apply_update(new_key("EsTc abcd 1234"));
    EXPECT_EQ(v->phase(), Phase::ShowRecoveryKey);
    EXPECT_EQ(v->screen(), Screen::NewRecoveryKey);
    EXPECT_EQ(v->new_recovery_key(), "EsTc abcd 1234");
    EXPECT_EQ(v->mode(), Mode::Onboarding);
    // One view goes through all the attempts in turn, so each also has to leave it fit to
    // withstand the next.
    const std::vector<std::pair<const char*, std::function<void()>>> attempts = {
        // First, while nothing else would keep the first-run dialog open.
        {"onboarding time-out", [&] { ASSERT_TRUE(wait_until([&] { return !v->onboarding_timer_running(); })); }},
        {"verified state", [&] { v->apply_update(own_state(1)); }},
        {"incoming request", [&] { v->apply_update(received("f9")); }},
        {"emoji of a flow", [&] { v->apply_update(emojis("f9")); }},
        {"cancel", [&] { v->cancel_flow(); }},
        {"open", [&] { v->open(); }},
        {"key entry", [&] { v->open_key_entry(); }},
        {"choice", [&] { v->show_choice(); }},
        {"back", [&] { v->back_to_choice(); }},
        {"escape", [&] { v->escape(); }},
        {"done without kept", [&] { v->finish_new_key(); }},
    };
    for (const auto& [what, act] : attempts) {
        act();
        EXPECT_EQ(v->phase(), Phase::ShowRecoveryKey) << what;
        EXPECT_NE(v->mode(), Mode::Closed) << what;
        EXPECT_EQ(v->new_recovery_key(), "EsTc abcd 1234") << what;
        EXPECT_EQ(ops_->forgotten, 0) << what;  // still kept for the person below
    }
    // Only the incoming request is answered with a cancellation. The cancel, back and escape
    // attempts add no entry, since they are refused while the key is up.
    EXPECT_EQ(ops_->cancelled, std::vector<std::string>{"f9"});  // the request that came meanwhile

    // finish_new_key() does nothing until this is set, as the last attempt above showed. Setting
    // it alone closes nothing; the two calls are needed in this order.
    v->set_new_key_kept(true);
    v->finish_new_key();
    EXPECT_EQ(v->phase(), Phase::Start);
    EXPECT_EQ(v->mode(), Mode::Closed);
    EXPECT_TRUE(v->new_recovery_key().isEmpty());
    // Only now is it let go of below, once.
    EXPECT_TRUE(wait_until([&] { return ops_->forgotten == 1; }));
    // With the key gone a second finish has nothing to let go of. Without this check a double
    // click could tell the layer below to forget twice.
    v->finish_new_key();
    settle();
    EXPECT_EQ(ops_->forgotten, 1);
    // Later actions work as before.
    v->open();
    EXPECT_EQ(v->phase(), Phase::Choose);
}

// A closed dialog opens for the key; from the update channel like every other update.
TEST_F(SecurityDialog, NewRecoveryKeyOpensAClosedDialog) {
    // Not an onboarding view, so it starts closed and the key itself has to open it.
    auto v = make();
    ASSERT_TRUE(updates_.send(new_key("EsTc abcd 1234")));
    ASSERT_TRUE(wait_until([&] { return v->phase() == Phase::ShowRecoveryKey; }));
    EXPECT_EQ(v->mode(), Mode::Opened);
}

// ---- the key file ----

class KeyFile : public ::testing::Test {
protected:
    // Binary mode keeps the bytes as given, including those that are not UTF-8. The stream is a
    // temporary that closes at the end of its statement, so the file is complete before the path
    // is handed out.
    std::string write(const std::string& name, const std::string& bytes) {
        std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    QTemporaryDir dir_;
};

TEST_F(KeyFile, ReadTrimmedAndBounded) {
    using kivo::ui::security_view::read_key_file;
    // The reader's answer has two layers: an error when the file is refused, and inside a success
    // either the text or nullopt for bytes that are not text. Hence the "not UTF-8" row is ok with
    // no text, while an empty file is ok with an empty string.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;  // nullopt: not text
        bool ok;
    };
    const std::vector<Case> cases = {
        {"trimmed", "\n  EsTc abcd 1234  \r\n", std::string("EsTc abcd 1234"), true},
        {"at the limit", std::string(4096, 'a'), std::string(4096, 'a'), true},
        {"one byte over", std::string(4097, 'a'), std::nullopt, false},
        {"not UTF-8", "EsTc\xff\xfe", std::nullopt, true},
        {"empty", "", std::string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_key_file(write(c.name, c.bytes));
        // Fatal, so that a row with the wrong outcome never reaches the dereference or the error()
        // call below.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*r, c.text);
        else EXPECT_EQ(r.error().display(), "Файл больше 4 КиБ — это не файл ключа восстановления.");
    }
    EXPECT_FALSE(read_key_file(dir_.filePath("missing").toStdString()));
    EXPECT_FALSE(read_key_file(dir_.path().toStdString()));  // a folder
    const std::string fifo = dir_.filePath("fifo").toStdString();
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here. A reader that did not look at the file type first would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_key_file(fifo));  // refused at once, never waited on
}

TEST_F(KeyFile, LoadingFillsTheInputWithoutSubmitting) {
    auto [tx, rx] = kivo::make_channel<SecurityUpdate>();
    kivo::RuntimeOwner owner;
    auto ops = std::make_shared<FakeOps>();
    // Declared after the runtime and the recorder so that it is destroyed before them.
    SecurityView v(owner.handle(), ops, std::move(rx), {}, false);
    v.open_key_entry();
    // Typed text is in place first, to show that a loaded key replaces it rather than being added
    // to it.
    v.set_key_text("typed");
    v.load_key_file(QUrl::fromLocalFile(QString::fromStdString(write("key.txt", " EsTc abcd 1234\n"))));
    ASSERT_TRUE(wait_until([&] { return v.key_text() == "EsTc abcd 1234"; }));
    EXPECT_TRUE(ops->keys.empty());
    EXPECT_EQ(v.phase(), SecurityView::Phase::KeyEntry);

    // 5000 bytes is over the limit of 4096. The refusal goes into the note, and the key loaded
    // before stays in the input.
    v.load_key_file(QUrl::fromLocalFile(QString::fromStdString(write("big.txt", std::string(5000, 'k')))));
    ASSERT_TRUE(wait_until([&] { return v.key_error(); }));
    EXPECT_EQ(v.key_note(), "Файл больше 4 КиБ — это не файл ключа восстановления.");
    EXPECT_EQ(v.key_text(), "EsTc abcd 1234");

    v.load_key_file(QUrl::fromLocalFile(QString::fromStdString(write("bin.dat", "\xff\xfe\xfd"))));
    settle();
    // A file that is not text leaves the input unchanged, so there is no change to wait for. The
    // extra 100 ms gives the load time to finish, since pumping events alone might check too
    // early.
    QTest::qWait(100);
    EXPECT_EQ(v.key_text(), "EsTc abcd 1234");
}

// Saved as the loader reads it: the same key comes back into the input, and only the person can
// read the file.
TEST_F(KeyFile, NewKeySavedToAFileThatLoadingReadsBack) {
    auto [tx, rx] = kivo::make_channel<SecurityUpdate>();
    kivo::RuntimeOwner owner;
    auto ops = std::make_shared<FakeOps>();
    SecurityView v(owner.handle(), ops, std::move(rx), {}, true);
    SecurityUpdate u;
    u.kind = Kind::RecoveryKeyCreated;
    // Twelve groups of four, 48 characters without the spaces, in line with the hint under the
    // input.
    const std::string key = "EsTc abcd 1234 EFGH ijkm 5678 NPQR stuv 9ABC DEFG hijk mnop";
    u.recovery_key = mx::SecretString(key);
    v.apply_update(std::move(u));
    const QString path = dir_.filePath(QString::fromUtf8(kivo::ui::security_view::kNewKeyFileName));
    v.save_new_key(QUrl::fromLocalFile(path));
    // Saving finishes later than the call returns; the note turning non-empty is the sign that it
    // has.
    ASSERT_TRUE(wait_until([&] { return !v.new_key_note().isEmpty(); }));
    EXPECT_FALSE(v.new_key_note_error());
    EXPECT_EQ(v.new_key_note(),
              "Ключ сохранён в файл «kivo-recovery-key.txt». Храните его там, где его не увидят другие.");
    struct stat st {};
    ASSERT_EQ(::stat(path.toStdString().c_str(), &st), 0);
    // The mask drops the file type bits. 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = kivo::ui::security_view::read_key_file(path.toStdString());
    // Both layers are checked, first that the read succeeded and then that it gave text, before
    // the double dereference.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, key);

    // A folder that cannot be written: said in words, the key still on screen.
    v.save_new_key(QUrl::fromLocalFile(dir_.filePath("missing/folder/key.txt")));
    // Waits for the error flag and not for a note, because the note of the successful save is
    // still there.
    ASSERT_TRUE(wait_until([&] { return v.new_key_note_error(); }));
    EXPECT_EQ(v.new_key_note(), "Файл не сохранён. Выберите другую папку или скопируйте ключ.");
    EXPECT_EQ(v.phase(), SecurityView::Phase::ShowRecoveryKey);

    // The key has to be confirmed and put away first: while it is on screen, opening the key entry
    // is refused.
    v.set_new_key_kept(true);
    v.finish_new_key();
    v.open_key_entry();
    v.load_key_file(QUrl::fromLocalFile(path));
    ASSERT_TRUE(wait_until([&] { return v.key_text() == QString::fromStdString(key); }));
}

// Wherever the file cannot be written, the screen says so, the key stays on it, and nothing that
// reads as success is left: no note of a saved file, no file, no "kept".
TEST_F(KeyFile, ANewKeyThatCannotBeSavedIsSaidSoAndStaysOnScreen) {
    auto [tx, rx] = kivo::make_channel<SecurityUpdate>();
    kivo::RuntimeOwner owner;
    auto ops = std::make_shared<FakeOps>();
    SecurityView v(owner.handle(), ops, std::move(rx), {}, true);
    SecurityUpdate u;
    u.kind = Kind::RecoveryKeyCreated;
    const QString key = "EsTc abcd 1234 EFGH ijkm 5678 NPQR stuv 9ABC DEFG hijk mnop";
    u.recovery_key = mx::SecretString(key.toStdString());
    v.apply_update(std::move(u));
    const QString ok_path = dir_.filePath("kept.txt");
    const QString a_file = QString::fromStdString(write("plain-file", "x"));
    ASSERT_TRUE(QDir(dir_.path()).mkdir("read-only"));
    const QString read_only = dir_.filePath("read-only");
    // 0500 lets the owner list and enter the folder but not create anything in it.
    ASSERT_EQ(::chmod(read_only.toStdString().c_str(), 0500), 0);
    ASSERT_TRUE(QDir(dir_.path()).mkdir("a-folder"));
    struct Case {
        const char* what;
        QUrl target;
        QString file;  // must not exist afterwards; empty: nothing to look at
    };
    const std::vector<Case> cases = {
        {"a folder that does not exist", QUrl::fromLocalFile(dir_.filePath("missing/key.txt")),
         dir_.filePath("missing/key.txt")},
        {"a file in place of the folder", QUrl::fromLocalFile(a_file + "/key.txt"), a_file + "/key.txt"},
        {"a folder in place of the file", QUrl::fromLocalFile(dir_.filePath("a-folder")), {}},
        {"a system folder nobody writes into", QUrl::fromLocalFile("/proc/kivo-recovery-key.txt"),
         "/proc/kivo-recovery-key.txt"},
        {"a folder without write permission", QUrl::fromLocalFile(read_only + "/key.txt"), read_only + "/key.txt"},
        {"not a file on this computer", QUrl("https://example.org/key.txt"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The superuser writes into any folder: that row says nothing then.
        if (QString(c.what).contains("permission") && ::geteuid() == 0) continue;
        // A success first, so a stale "saved" would show.
        v.save_new_key(QUrl::fromLocalFile(ok_path));
        // After a failed row the note is non-empty already, so the flag has to be clear as well;
        // otherwise the wait would end on the previous row's error.
        ASSERT_TRUE(wait_until([&] { return !v.new_key_note().isEmpty() && !v.new_key_note_error(); }));
        v.save_new_key(c.target);
        ASSERT_TRUE(wait_until([&] { return v.new_key_note_error(); }));
        EXPECT_EQ(v.new_key_note(), "Файл не сохранён. Выберите другую папку или скопируйте ключ.");
        EXPECT_EQ(v.phase(), SecurityView::Phase::ShowRecoveryKey);
        EXPECT_EQ(v.screen(), SecurityView::Screen::NewRecoveryKey);
        EXPECT_EQ(v.new_recovery_key(), key);
        EXPECT_FALSE(v.new_key_kept());
        if (!c.file.isEmpty()) EXPECT_FALSE(QFileInfo::exists(c.file));
        // No half-written or temporary file is left behind.
        EXPECT_EQ(QDir(dir_.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden, QDir::Name),
                  QStringList({"a-folder", "kept.txt", "plain-file", "read-only"}));
        EXPECT_TRUE(QDir(dir_.filePath("a-folder")).isEmpty());
        EXPECT_TRUE(QDir(read_only).isEmpty());
    }
    ::chmod(read_only.toStdString().c_str(), 0700);
    // Neither a successful save nor a failed one lets the key go below; that is left to
    // finish_new_key() after "kept".
    EXPECT_EQ(ops->forgotten, 0);
}

}  // namespace
}  // namespace security_test
