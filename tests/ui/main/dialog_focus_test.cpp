// Every dialog layer holds the keyboard: it takes it when it opens, Tab and Shift+Tab cycle among
// its own controls only, Enter presses the focused control, Escape closes it, and the keyboard goes
// back to the control that opened it.
#include "main_view_fixture.h"

#include "ui/room/room_view.h"

using namespace main_view_test;
using kivo::test::wait_until;

namespace {

QString name_of(const QQuickItem* item) {
    for (const QQuickItem* p = item; p; p = p->parentItem())
        if (!p->objectName().isEmpty()) return p->objectName();
    return item ? QString::fromUtf8(item->metaObject()->className()) : QString();
}

QString join(const std::vector<QQuickItem*>& items) {
    QStringList names;
    for (auto* item : items) names << name_of(item);
    return names.join(", ");
}

struct DialogCase {
    const char* name;
    const char* layer;             // the item the keyboard stays in
    const char* opener;            // focused when the dialog opens; the keyboard comes back to it
    const char* close;             // a button that Enter presses to close the dialog
    std::vector<QString> reached;  // controls the Tab cycle must hold
};

}  // namespace

class DialogFocusTest : public MainViewTest {
protected:
    // Opens the dialog of `c` from its opener: the sidebar's buttons by Enter, the room's dialogs
    // by the request the room view sends.
    void open_dialog(const DialogCase& c) {
        auto* opener = find(c.opener);
        ASSERT_NE(opener, nullptr) << c.opener;
        opener->forceActiveFocus(Qt::TabFocusReason);
        ASSERT_TRUE(wait_until([&] { return ui_.focused_name() == c.opener; })) << ui_.focused_name().toStdString();
        const std::string name = c.name;
        auto* room = view_->room_view();
        using Kind = kivo::ui::room::RoomViewEvent::Kind;
        auto ask = [&](Kind kind) {
            kivo::ui::room::RoomViewEvent event{};
            event.kind = kind;
            emit room->viewEvent(event);
        };
        if (name == "folder" || name == "new-chat" || name == "settings" || name == "security") ui_.key(Qt::Key_Return);
        else if (name == "poll") ask(Kind::OpenPollComposer);
        else if (name == "invite") ask(Kind::OpenInvite);
        else if (name == "room-edit") room->emit_view_event();
        else if (name == "packs") room->emit_packs_event();
        else if (name == "access") room->emit_access_event(0);
        else if (name == "profile") room->emit_details_event(QString::fromStdString(bob_.user_id), "bob", "");
        else if (name == "event") room->show_event_source("m-readers", QString::fromStdString(newest_message()));
        ASSERT_TRUE(ui_.wait_shown(c.layer)) << c.layer;
    }
    // The keyboard is on a control or a field of the layer now, or soon.
    void expect_focus_inside(const char* layer) {
        auto* item = find(layer);
        auto on_control = [&] {
            QQuickItem* focus = ui_.focused();
            return inside(item, focus) && (focus->activeFocusOnTab() || focus->inherits("QQuickTextInput") ||
                                           focus->inherits("QQuickTextEdit"));
        };
        ASSERT_TRUE(wait_until(on_control)) << "focus on " << ui_.focused_name().toStdString();
    }
    // Open, the Tab cycle twice, Shift+Tab back, Escape; open again, Enter on the close button.
    void check_dialog(const DialogCase& c) {
        open_dialog(c);
        if (HasFatalFailure()) return;
        expect_focus_inside(c.layer);
        if (HasFatalFailure()) return;
        auto* layer = find(c.layer);

        // One full cycle: Tab until the first control comes back, never leaving the layer.
        QQuickItem* start = ui_.focused();
        std::vector<QQuickItem*> cycle{start};
        for (int i = 0; i < 200; ++i) {
            ui_.key(Qt::Key_Tab);
            QQuickItem* now = ui_.focused();
            ASSERT_TRUE(inside(layer, now)) << "Tab left the dialog for " << ui_.focused_name().toStdString();
            if (now == start) break;
            cycle.push_back(now);
        }
        ASSERT_EQ(ui_.focused(), start) << "no cycle from " << name_of(start).toStdString() << " over "
                                        << join(cycle).toStdString();
        ASSERT_FALSE(cycle.empty());
        std::vector<QString> names;
        for (auto* item : cycle) names.push_back(name_of(item));
        for (const auto& want : c.reached)
            EXPECT_NE(std::find(names.begin(), names.end(), want), names.end())
                << want.toStdString() << " not reached by Tab";
        // The second cycle walks the same controls in the same order.
        for (size_t i = 1; i <= cycle.size(); ++i) {
            ui_.key(Qt::Key_Tab);
            ASSERT_EQ(ui_.focused(), cycle[i % cycle.size()]) << "second cycle, step " << i;
        }
        // Shift+Tab walks it backwards.
        for (size_t i = cycle.size(); i-- > 0;) {
            ui_.key(Qt::Key_Backtab, Qt::ShiftModifier);
            ASSERT_EQ(ui_.focused(), cycle[i]) << "backwards, step " << i;
        }

        // Escape closes it; the keyboard is back on the opener.
        ui_.key(Qt::Key_Escape);
        expect_closed_and_back(c);
        if (HasFatalFailure()) return;

        // Enter presses the focused control: the close button closes it the same way.
        open_dialog(c);
        if (HasFatalFailure()) return;
        expect_focus_inside(c.layer);
        for (int i = 0; i < 200 && ui_.focused_name() != c.close; ++i) ui_.key(Qt::Key_Tab);
        ASSERT_EQ(ui_.focused_name(), c.close);
        ui_.key(Qt::Key_Return);
        expect_closed_and_back(c);
        if (HasFatalFailure()) return;
    }
    void expect_closed_and_back(const DialogCase& c) {
        ASSERT_TRUE(ui_.wait_gone(c.layer)) << c.layer;
        EXPECT_TRUE(wait_until([&] { return ui_.focused_name() == c.opener; }))
            << "focus on " << ui_.focused_name().toStdString();
        // Reached by keyboard, the opener shows its focus ring again.
        const QVariant ring = ui_.focused() ? ui_.focused()->property("visualFocus") : QVariant();
        if (ring.isValid()) EXPECT_TRUE(ring.toBool()) << c.opener;
    }
};

TEST_F(DialogFocusTest, EveryDialogHoldsTheKeyboardAndGivesItBack) {
    open();
    wait_for_rooms(7);
    wait_for_folder_tabs();
    ASSERT_NO_FATAL_FAILURE(activate());
    open_room("Тихая");

    const std::vector<DialogCase> cases = {
        {"folder", "folder-scrim", "folder-new", "folder-cancel", {"folder-close", "folder-save"}},
        {"new-chat", "dialog-new-chat", "new-chat", "new-chat-close", {"tab-dm", "tab-room"}},
        {"settings", "dialog-settings", "my-avatar", "settings-close", {"settings-close"}},
        {"poll", "dialog-poll", "composer-input", "poll-close", {"poll-question", "poll-multiple", "poll-hidden"}},
        {"invite", "dialog-invite", "composer-input", "invite-close", {"invite-search", "invite-cancel"}},
        {"room-edit", "dialog-room-edit", "composer-input", "room-edit-close", {"room-edit-close"}},
        {"event", "dialog-event", "composer-input", "modal-close", {"modal-close"}},
        {"profile", "dialog-profile", "composer-input", "profile-close", {"profile-close"}},
        {"packs", "dialog-packs", "composer-input", "packs-close", {"packs-close"}},
        {"access", "dialog-access", "composer-input", "access-close", {"access-close"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check_dialog(c);
        // A failed case leaves nothing open for the next one.
        while (view_->close_topmost()) {
        }
        ui_.wait_gone(c.layer);
    }
}

// The security dialog, opened from the unverified-device banner on its first screen (how to verify),
// holds the keyboard the same way; "Позже" closes it.
TEST_F(DialogFocusTest, TheSecurityDialogHoldsTheKeyboardAndGivesItBack) {
    cross_sign_alice_elsewhere();  // this device then waits to be verified
    if (HasFatalFailure()) return;
    open();
    wait_for_rooms(7);
    ASSERT_NO_FATAL_FAILURE(activate());
    ASSERT_TRUE(wait_until([&] { return shown("verify-now"); }, kServerWaitMs));
    check_dialog({"security", "dialog-security", "verify-now", "later", {"by-device", "by-key", "later"}});
}

// Enter in any field of the new-room form creates the room once the form is valid; the room
// opens and the dialog is gone.
TEST_F(DialogFocusTest, EnterInTheNewRoomFormCreatesTheRoom) {
    open();
    wait_for_rooms(7);
    ASSERT_NO_FATAL_FAILURE(activate());
    const std::string create = "/_matrix/client/v3/createRoom";
    ASSERT_EQ(server_->request("POST", "/_test/record", {{"path_prefix", create}}).status, 200);
    view_->open_new_chat(true);
    ASSERT_TRUE(ui_.wait_shown("dialog-new-chat"));
    ASSERT_TRUE(wait_until([&] { return ui_.focused_name() == "room-name"; })) << ui_.focused_name().toStdString();
    // Nothing typed: Enter creates nothing (the count of requests at the end says so).
    ui_.key(Qt::Key_Return);
    EXPECT_TRUE(shown("dialog-new-chat"));
    ui_.type("Клавиатура");
    ui_.key(Qt::Key_Tab);
    ASSERT_EQ(ui_.focused_name(), "room-topic");
    ui_.type("Только Enter");
    ui_.key(Qt::Key_Return);
    ASSERT_TRUE(
        wait_until([&] { return !shown("dialog-new-chat") && text("room-name") == "Клавиатура"; }, kServerWaitMs))
        << text("room-error").toStdString();
    // The room is open, so its one request has long been answered; the server hands over each once.
    const auto recorded = server_->request("GET", "/_test/recorded");
    std::vector<json> made;
    for (const auto& r : recorded.body["requests"])
        if (r.value("path", std::string()) == create) made.push_back(r);
    ASSERT_EQ(made.size(), 1u) << recorded.body.dump();
    EXPECT_EQ(made[0].value("method", std::string()), "POST");
    const auto body = json::parse(made[0].value("body", std::string()), nullptr, false);
    EXPECT_EQ(body.value("name", std::string()), "Клавиатура");
    EXPECT_EQ(body.value("topic", std::string()), "Только Enter");
}

// By keyboard alone from the sidebar's "Новый чат": Shift+Tab from the search field reaches the
// "Комната" tab, Enter shows the form on its name field, Enter makes the room. The room opens with
// the keyboard in its composer, not back on the button that opened the dialog.
TEST_F(DialogFocusTest, ARoomMadeByKeyboardOpensReadyToWriteIn) {
    open();
    wait_for_rooms(7);
    ASSERT_NO_FATAL_FAILURE(activate());
    find("new-chat")->forceActiveFocus(Qt::TabFocusReason);
    ui_.key(Qt::Key_Return);
    ASSERT_TRUE(ui_.wait_shown("dialog-new-chat"));
    ASSERT_TRUE(wait_until([&] { return ui_.focused_name() == "new-chat-search"; }))
        << ui_.focused_name().toStdString();
    ui_.key(Qt::Key_Backtab, Qt::ShiftModifier);
    ui_.key(Qt::Key_Backtab, Qt::ShiftModifier);
    ASSERT_EQ(ui_.focused_name(), "tab-room");
    ui_.key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return ui_.focused_name() == "room-name"; })) << ui_.focused_name().toStdString();
    ui_.type("Sputnik");
    ui_.key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return !shown("dialog-new-chat") && text("room-name") == "Sputnik"; }, kServerWaitMs))
        << text("room-error").toStdString();
    EXPECT_TRUE(wait_until([&] { return ui_.focused_name() == "composer-input"; }, kServerWaitMs))
        << ui_.focused_name().toStdString();
}

namespace {

// The focus ring inside a control's background, when it has one.
QQuickItem* ring_of(QQuickItem* control) {
    auto* background = control ? qvariant_cast<QQuickItem*>(control->property("background")) : nullptr;
    if (!background) return nullptr;
    for (QQuickItem* child : background->childItems())
        if (child->property("shown").isValid() && child->property("inset").isValid()) return child;
    return nullptr;
}

}  // namespace

// The ring shows on an accent button and on a switch row, in a colour that is not the control's
// own fill; screenshots of both in both themes under Xvfb.
TEST_F(DialogFocusTest, FocusRingsShowOnAccentButtonsAndSwitchRows) {
    open();
    wait_for_rooms(7);
    ASSERT_NO_FATAL_FAILURE(activate());
    view_->open_new_chat(true);
    ASSERT_TRUE(ui_.wait_shown("dialog-new-chat"));
    ASSERT_TRUE(wait_until([&] { return ui_.focused_name() == "room-name"; }));
    ui_.type("Кольцо");
    for (const char* name : {"encryption", "create"}) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 30 && ui_.focused_name() != name; ++i) ui_.key(Qt::Key_Tab);
        ASSERT_EQ(ui_.focused_name(), name);
        QQuickItem* control = find(name);
        ASSERT_TRUE(control->property("visualFocus").toBool());
        QQuickItem* ring = ring_of(control);
        ASSERT_NE(ring, nullptr);
        EXPECT_TRUE(ring->isVisible());
        auto* background = qvariant_cast<QQuickItem*>(control->property("background"));
        const QColor fill = background->property("color").value<QColor>();
        const QColor edge = ring->property("border").value<QObject*>()->property("color").value<QColor>();
        EXPECT_NE(edge, fill);
        shoot(QStringLiteral("focus-ring-") + name);
    }
    ui_.key(Qt::Key_Escape);
    ASSERT_TRUE(ui_.wait_gone("dialog-new-chat"));

    // A switch row of the shared kind, in the poll composer.
    open_room("Тихая");
    if (HasFatalFailure()) return;
    kivo::ui::room::RoomViewEvent ask{};
    ask.kind = kivo::ui::room::RoomViewEvent::Kind::OpenPollComposer;
    emit view_->room_view()->viewEvent(ask);
    ASSERT_TRUE(ui_.wait_shown("dialog-poll"));
    for (int i = 0; i < 30 && ui_.focused_name() != "poll-multiple"; ++i) ui_.key(Qt::Key_Tab);
    ASSERT_EQ(ui_.focused_name(), "poll-multiple");
    QQuickItem* ring = ring_of(find("poll-multiple"));
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->isVisible());
    shoot("focus-ring-switch-row");
}
