/*
 * Checks that AppearanceWatcher turns the desktop portal's color-scheme setting into light or
 * dark, at the first read and on later change signals. The bus tests use a private bus and named
 * connections, which they close by name at the end. The fake portal answers from a second thread,
 * because the watcher needs its first answer before the test thread runs an event loop.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "private_bus.h"

using kivo::platform::Appearance;
using kivo::platform::AppearanceWatcher;

// A stand-in for the desktop portal's Settings interface, on its own thread and connection.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Atomic because the test thread sets it while ReadOne reads it on the portal's thread.
    std::atomic<uint> scheme{0};
public slots:
    // Exported over D-Bus under the slot's own name, so renaming it would take the method away
    // from callers.
    QDBusVariant ReadOne(const QString& ns, const QString& key) {
        if (ns == "org.freedesktop.appearance" && key == "color-scheme")
            return QDBusVariant(QVariant::fromValue(scheme.load()));
        return QDBusVariant(QVariant());
    }
};

namespace {

TEST(Appearance, ColorSchemeValues) {
    struct Case {
        std::uint32_t value;
        Appearance expected;
    };
    // Only 1 gives dark. An unknown value such as 9 falls back to light.
    for (auto c : {Case{0, Appearance::Light}, Case{1, Appearance::Dark}, Case{2, Appearance::Light},
                   Case{9, Appearance::Light}})
        EXPECT_EQ(AppearanceWatcher::from_color_scheme(c.value), c.expected) << c.value;
}

TEST_F(PrivateBus, WithoutPortalItIsLight) {
    auto bus = connect("watcher-no-portal");
    ASSERT_TRUE(bus.isConnected());
    AppearanceWatcher w(bus);
    EXPECT_EQ(w.current(), Appearance::Light);
    QDBusConnection::disconnectFromBus("watcher-no-portal");
}

TEST_F(PrivateBus, ReadsThePortalAndFollowsItsChanges) {
    QThread portal_thread;
    portal_thread.start();
    // Ends the thread on every way out, including an early return from a failed ASSERT. It is
    // declared after portal_thread and so destroyed first; destroying a QThread that still runs
    // aborts the program.
    struct Stop {
        QThread& t;
        ~Stop() {
            t.quit();
            t.wait();
        }
    } stop{portal_thread};
    // Has no parent, since Qt refuses to move an object with a parent to another thread.
    auto* portal = new FakePortal;
    portal->scheme = 1;
    portal->moveToThread(&portal_thread);
    auto portal_bus = connect("fake-portal");
    ASSERT_TRUE(portal_bus.registerService("org.freedesktop.portal.Desktop"));
    ASSERT_TRUE(portal_bus.registerObject("/org/freedesktop/portal/desktop", portal, QDBusConnection::ExportAllSlots));

    auto bus = connect("watcher");
    {
        // The inner block destroys the watcher before its connection is closed below.
        AppearanceWatcher w(bus);
        EXPECT_EQ(w.current(), Appearance::Dark);

        QSignalSpy spy(&w, &AppearanceWatcher::changed);
        // Sends what the portal sends on a change: namespace, key, and the value wrapped in a
        // D-Bus variant.
        auto emit_change = [&](const QString& ns, uint value) {
            auto sig = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                                  "SettingChanged");
            sig << ns << QString("color-scheme") << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
            portal_bus.send(sig);
        };
        emit_change("org.freedesktop.appearance", 2);
        // Runs the event loop until the signal comes, for at most three seconds.
        ASSERT_TRUE(spy.wait(3000));
        EXPECT_EQ(w.current(), Appearance::Light);
        EXPECT_EQ(spy.takeFirst().at(0).value<Appearance>(), Appearance::Light);

        emit_change("org.other.namespace", 1);  // not ours: ignored
        emit_change("org.freedesktop.appearance", 1);
        ASSERT_TRUE(spy.wait(3000));
        EXPECT_EQ(spy.size(), 1);
        EXPECT_EQ(w.current(), Appearance::Dark);
    }
    portal_bus.unregisterObject("/org/freedesktop/portal/desktop");
    QDBusConnection::disconnectFromBus("watcher");
    QDBusConnection::disconnectFromBus("fake-portal");
    // The object lives on the portal's thread, so it is deleted there and not from this one.
    portal->deleteLater();
}

}  // namespace

#include "appearance_test.moc"
