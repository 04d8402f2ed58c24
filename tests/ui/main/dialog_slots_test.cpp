// The dialog stack without a server: one dialog per slot, the layer order, who owns a controller
// and which `closed()` is still heard.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>

#include "ui/main/dialog_slots.h"

namespace {

using kivo::ui::main_view::DialogContent;
using kivo::ui::main_view::DialogSlots;

// A controller with the one signal a slot listens to.
class ClosingDialog : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void closed();
};

void drain_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

QStringList slot_order(const DialogSlots& stack) {
    QStringList out;
    for (const auto& d : stack.list()) out << d.toMap()["slot"].toString();
    return out;
}

TEST(DialogSlots, LayersFollowTheSlotWhateverTheOrderTheyOpenedIn) {
    DialogSlots stack;
    for (const char* slot : {"security", "settings", "folder", "profile", "invite"}) stack.open(slot, {slot, {}});
    EXPECT_EQ(slot_order(stack), (QStringList{"folder", "invite", "profile", "settings", "security"}));
    EXPECT_EQ(stack.top(), "security");
    EXPECT_TRUE(stack.close("security"));
    EXPECT_FALSE(stack.close("security"));
    EXPECT_EQ(stack.top(), "settings");
    // A slot without a view of its own draws nothing built.
    EXPECT_FALSE(stack.list().front().toMap()["built"].toBool());
}

TEST(DialogSlots, ASlotOwnsItsControllerAndHearsOnlyTheOneItHolds) {
    DialogSlots stack;
    QSignalSpy asked(&stack, &DialogSlots::closeRequested);
    QPointer<ClosingDialog> first = new ClosingDialog;
    QPointer<ClosingDialog> second = new ClosingDialog;
    stack.open("profile", {"Первый", {}, first, QUrl("qrc:/a.qml")});
    stack.open("profile", {"Второй", {}, second, QUrl("qrc:/a.qml")});  // replaces the first
    ASSERT_EQ(stack.size(), 1u);
    EXPECT_EQ(stack.controller("profile"), second.data());
    EXPECT_EQ(stack.list().front().toMap()["title"].toString(), "Второй");
    EXPECT_TRUE(stack.list().front().toMap()["built"].toBool());
    drain_deletes();
    EXPECT_TRUE(first.isNull());
    // Its own close asks for its slot; the slot empties only when the view says so.
    emit second->closed();
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.front().front().toString(), "profile");
    EXPECT_TRUE(stack.close("profile"));
    emit second->closed();  // emptied already: not heard again
    EXPECT_EQ(asked.count(), 1);
    drain_deletes();
    EXPECT_TRUE(second.isNull());
    EXPECT_EQ(stack.controller("profile"), nullptr);
    EXPECT_TRUE(stack.empty());
}

TEST(DialogSlots, ControllersGoWithTheSlots) {
    QPointer<ClosingDialog> held = new ClosingDialog;
    {
        DialogSlots stack;
        stack.open("poll", {"Опрос", {}, held, {}});
    }
    drain_deletes();
    EXPECT_TRUE(held.isNull());
}

}  // namespace

#include "dialog_slots_test.moc"
