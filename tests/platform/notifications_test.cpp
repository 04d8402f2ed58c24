// Notifications and the launcher badge against fake desktop services on a private bus.
#include <QDBusMessage>
#include <QMutex>
#include <QMutexLocker>
#include <QTest>
#include <QThread>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/log.h"
#include "platform/freedesktop.h"
#include "private_bus.h"
#include "support/temp_dir.h"

namespace kp = kivo::platform;

// A stand-in for a notification server: answers Notify with rising ids and records every call.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Fields stand in a different order from Notify's parameters; the braced list in Notify
    // depends on this order.
    struct Call {
        QString app, icon, summary, body;
        uint replaces = 0;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };
    explicit FakeNotificationServer(QStringList caps) : caps_(std::move(caps)) {}

    std::vector<Call> calls() const {
        // The slots run on the server's thread while the tests read from their own, so the lists
        // are guarded and handed out as copies.
        QMutexLocker l(&mutex_);
        return calls_;
    }
    void set_caps(QStringList caps) {
        QMutexLocker l(&mutex_);
        caps_ = std::move(caps);
    }
    std::vector<uint> closed() const {
        QMutexLocker l(&mutex_);
        return closed_;
    }

public slots:
    QStringList GetCapabilities() {
        QMutexLocker l(&mutex_);
        return caps_;
    }
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap& hints, int timeout) {
        QMutexLocker l(&mutex_);
        calls_.push_back({app, icon, summary, body, replaces, actions, hints, timeout});
        // The call is already in the list, so the first id is 101, the second 102. No id is 0,
        // which in this protocol means that nothing is replaced.
        return static_cast<uint>(calls_.size()) + 100;
    }
    void CloseNotification(uint id) {
        QMutexLocker l(&mutex_);
        closed_.push_back(id);
    }

private:
    QStringList caps_;
    mutable QMutex mutex_;
    std::vector<Call> calls_;
    std::vector<uint> closed_;
};

// Records the launcher-entry signals a dock would read.
class FakeDock : public QObject {
    Q_OBJECT
public:
    std::vector<std::pair<QString, QVariantMap>> updates;
public slots:
    // Takes the two arguments of the Update signal. The parameter types must match the SLOT text
    // used when connecting, which is checked only at run time.
    void update(const QString& app, const QVariantMap& props) { updates.emplace_back(app, props); }
};

namespace {

using namespace std::chrono_literals;

// The server runs on its own thread and connection, as a real one would run in its own process.
class Notifications : public PrivateBus {
protected:
    // The object is moved to its thread before it is registered on the bus, so calls from the bus
    // are run there. It has no parent, as moveToThread requires. The assertions return from this
    // helper only.
    void start_server(QStringList caps) {
        server_thread_.start();
        server_ = new FakeNotificationServer(std::move(caps));
        server_->moveToThread(&server_thread_);
        server_bus_ = std::make_unique<QDBusConnection>(connect("fake-server"));
        ASSERT_TRUE(server_bus_->registerService("org.freedesktop.Notifications"));
        ASSERT_TRUE(
            server_bus_->registerObject("/org/freedesktop/Notifications", server_, QDBusConnection::ExportAllSlots));
    }
    // The client goes first, while the bus still exists. The server object is deleted only after
    // its thread has ended, so no slot can be running in it. This also works for a test that never
    // called start_server: the pointers are then null and the thread was never started.
    void TearDown() override {
        client_.reset();
        if (server_bus_) server_bus_->unregisterObject("/org/freedesktop/Notifications");
        server_bus_.reset();
        QDBusConnection::disconnectFromBus("fake-server");
        QDBusConnection::disconnectFromBus("client");
        server_thread_.quit();
        server_thread_.wait();
        delete server_;
        PrivateBus::TearDown();
    }
    // Made on first use and then shared by the whole test, so ids from one show() are known to
    // later calls.
    kp::DesktopNotifications& client() {
        if (!client_) client_ = std::make_unique<kp::DesktopNotifications>(connect("client"));
        return *client_;
    }
    // The second argument is sent with the type held in the QVariant. A close reason therefore has
    // to be wrapped as a uint, because a plain 2 would go out as a signed integer and change the
    // signal's signature.
    void server_signal(const char* name, uint id, const QVariant& second) {
        auto sig = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
        sig << id << second;
        server_bus_->send(sig);
    }
    std::size_t calls() const { return server_->calls().size(); }

    QThread server_thread_;
    FakeNotificationServer* server_ = nullptr;
    std::unique_ptr<QDBusConnection> server_bus_;
    std::unique_ptr<kp::DesktopNotifications> client_;
};

// Two kinds of server get the same message. With "body-markup" the markup characters in the body
// are escaped; without it the server shows the text literally, and escaping would make entities
// visible. In both cases the subtitle comes first, on a line of its own.
TEST_F(Notifications, SendsTheExactCallWithHostileTextEscaped) {
    struct Case {
        QStringList caps;
        bool sound;
        QString body;
    };
    const QString hostile = "<a href=\"https://evil\">ссылка</a> <img src=x> <b>&</b>";
    const Case cases[] = {
        {{"body", "body-markup", "actions"},
         false,
         "в «Чате»\n&lt;a href=&quot;https://evil&quot;&gt;ссылка&lt;/a&gt; &lt;img src=x&gt; &lt;b&gt;&amp;&lt;/b&gt;"},
        {{"body", "actions"}, true, "в «Чате»\n" + hostile},  // no markup: the text goes as it is
    };
    start_server({});
    int n = 0;
    for (const auto& c : cases) {
        // Set before the client exists, since a capability list changed after the question would
        // go unnoticed.
        server_->set_caps(c.caps);
        // A fresh client per server kind: the capabilities are asked once per client.
        const QString name = QString("client-%1").arg(n++);
        kp::DesktopNotifications client(connect(name));
        client.show({"!room:x", "<b>Ева</b> & Co", hostile.toStdString(), std::string("в «Чате»"), c.sound}, {});
        // n was already raised when the name was made, so it equals the number of notifications
        // sent so far.
        ASSERT_TRUE(QTest::qWaitFor([&] { return calls() == static_cast<std::size_t>(n); }, 5000));
        const auto call = server_->calls().back();
        EXPECT_EQ(call.app, "Kivo");
        EXPECT_EQ(call.replaces, 0u);
        EXPECT_EQ(call.icon, "");
        EXPECT_EQ(call.summary, "<b>Ева</b> & Co");  // the summary is never read as markup
        EXPECT_EQ(call.body, c.body);
        EXPECT_EQ(call.actions, (QStringList{"default", "Открыть"}));
        EXPECT_EQ(call.hints.value("desktop-entry").toString(), "chat.kivo.desktop");
        // The hint is left out when sound is wanted, not sent as false.
        EXPECT_EQ(call.hints.contains("suppress-sound"), !c.sound);
        if (!c.sound) {
            EXPECT_TRUE(call.hints.value("suppress-sound").toBool());
        }
        // -1 leaves the display time to the server.
        EXPECT_EQ(call.timeout, -1);
    }
    // These two names were made in the loop above, and TearDown only knows the connection called
    // "client".
    QDBusConnection::disconnectFromBus("client-0");
    QDBusConnection::disconnectFromBus("client-1");
}

TEST_F(Notifications, ClickingOpensItsOwnRoomOnly) {
    start_server({"body", "body-markup", "actions"});
    std::vector<std::string> opened;
    client().show({"!a:x", "A", "a", std::nullopt, true}, [&] { opened.push_back("!a:x"); });
    client().show({"!b:x", "B", "b", std::nullopt, true}, [&] { opened.push_back("!b:x"); });
    // The requests go out in order and the server answers one at a time, so once the second has
    // its id the first has one too.
    ASSERT_TRUE(QTest::qWaitFor([&] { return client().open_ids("!b:x").size() == 1; }, 5000));
    const uint a = client().open_ids("!a:x").at(0), b = client().open_ids("!b:x").at(0);

    // A value inherited from the desktop session must not pass for the token set by the signal.
    qunsetenv("XDG_ACTIVATION_TOKEN");
    server_signal("ActionInvoked", b, QString("other"));       // not the default action
    server_signal("ActionInvoked", 9999, QString("default"));  // not ours
    server_signal("ActivationToken", 9999, QString("not-ours"));
    server_signal("ActivationToken", a, QString("token-a"));  // lets the window come up on Wayland
    // The token is sent ahead of the action, so it is already in place when the click is handled.
    server_signal("ActionInvoked", a, QString("default"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.empty(); }, 5000));
    // Leaves time for a wrong callback to show up before the list is compared.
    QTest::qWait(50);
    EXPECT_EQ(opened, std::vector<std::string>{"!a:x"});
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), "token-a");
}

TEST_F(Notifications, ReadingARoomClosesItsGroupOnly) {
    start_server({"body", "actions"});
    for (auto room : {"!a:x", "!a:x", "!b:x"}) client().show({room, "t", "b", std::nullopt, true}, [] {});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return client().open_ids("!a:x").size() == 2 && client().open_ids("!b:x").size() == 1; }, 5000));
    // Copied before clear_room(), which empties the client's list for the room.
    auto a = client().open_ids("!a:x");

    client().clear_room("!a:x");
    // The ids are dropped at once, without waiting for the server to confirm.
    EXPECT_TRUE(client().open_ids("!a:x").empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->closed().size() == 2; }, 5000));
    EXPECT_EQ(server_->closed(), (std::vector<uint>{a[0], a[1]}));
    EXPECT_EQ(client().open_ids("!b:x").size(), 1u);

    // Closed by the user at the server: forgotten here, nothing to close later.
    server_signal("NotificationClosed", client().open_ids("!b:x").at(0), QVariant::fromValue(uint(2)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return client().open_ids("!b:x").empty(); }, 5000));
}

TEST_F(Notifications, ARoomReadBeforeTheServerAnsweredIsClosedAtOnce) {
    start_server({"body", "actions"});
    client().show({"!a:x", "t", "b", std::nullopt, true}, [] {});
    client().clear_room("!a:x");  // the Notify answer cannot have arrived: no event ran yet
    // At the time of clear_room() there was no id to close. The client has to remember the reading
    // and send the close when the answer brings the id, which is 101 for the first notification.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_->closed().size() == 1; }, 5000));
    EXPECT_EQ(server_->closed().at(0), 101u);
    EXPECT_TRUE(client().open_ids("!a:x").empty());
}

// No server is started, so the call fails on the bus. The failure must show up as a log line, with
// no id left behind for the room.
TEST_F(Notifications, NoServerGivesAWarningAndNothingElse) {
    TempDir tmp;
    ASSERT_TRUE(kivo::log::init(tmp.path()));
    client().show({"!a:x", "t", "b", std::nullopt, true}, [] {});
    auto log_has_warning = [&] {
        // The answer comes at some later moment, so the check is polled, and each attempt flushes
        // before it reads the file.
        kivo::log::flush();
        auto text = kivo::read_file(tmp.path() / "kivo.log");
        return text && text->find("уведомление не показалось: ") != std::string::npos;
    };
    ASSERT_TRUE(QTest::qWaitFor(log_has_warning, 5000));
    EXPECT_TRUE(client().open_ids("!a:x").empty());
}

// A listening connection plays the dock and collects badge signals, while the tests send from
// another connection called "badge".
class LauncherBadge : public PrivateBus {
protected:
    void SetUp() override {
        PrivateBus::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the code
        // below would run with no bus.
        if (IsSkipped()) return;
        dock_bus_ = std::make_unique<QDBusConnection>(connect("dock"));
        // The empty service and path accept the signal from whichever sender and object it comes.
        ASSERT_TRUE(dock_bus_->connect("", "", "com.canonical.Unity.LauncherEntry", "Update", &dock_,
                                       SLOT(update(QString, QVariantMap))));
    }
    void TearDown() override {
        dock_bus_.reset();
        QDBusConnection::disconnectFromBus("dock");
        QDBusConnection::disconnectFromBus("badge");
        PrivateBus::TearDown();
    }
    std::vector<qint64> counts() const {
        std::vector<qint64> out;
        for (const auto& [app, props] : dock_.updates) out.push_back(props.value("count").toLongLong());
        return out;
    }
    // A round trip through the daemon, so every signal sent before it has arrived.
    void settle() {
        // The daemon handles messages of one connection in order. Once it has answered on the
        // sending side, the earlier signals have passed through it; once it has answered on the
        // dock's side, they have reached that connection. The short wait then runs the event loop,
        // which calls the dock's slot.
        auto probe = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetId");
        connect("badge").call(probe);
        dock_bus_->call(probe);
        QTest::qWait(20);
    }

    FakeDock dock_;
    std::unique_ptr<QDBusConnection> dock_bus_;
};

// The first 0 is sent even though nothing was shown before, and the repeated 5 is not: 0, 5, 5, 12
// gives three signals.
TEST_F(LauncherBadge, SendsOnlyChangedCounts) {
    kp::LauncherBadge badge(connect("badge"));
    for (std::uint32_t n : {0u, 5u, 5u, 12u}) badge.set(n);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dock_.updates.size() >= 3; }, 5000));
    // The wait above ends at three signals; this lets a wrong fourth one arrive before the counts
    // are compared.
    settle();
    EXPECT_EQ(counts(), (std::vector<qint64>{0, 5, 12}));
    EXPECT_EQ(dock_.updates[0].first, "application://chat.kivo.desktop.desktop");
    // A count of 0 hides the badge, and 5 shows it.
    EXPECT_FALSE(dock_.updates[0].second.value("count-visible").toBool());
    EXPECT_TRUE(dock_.updates[1].second.value("count-visible").toBool());
}

TEST_F(LauncherBadge, AFailedSendKeepsTheOldCountAndIsTriedAgain) {
    auto bus = connect("badge");
    int failures_left = 0;
    // Replaces the sending step. While failures_left is above zero it reports failure and puts
    // nothing on the bus.
    kp::LauncherBadge badge(bus, [&](const QDBusMessage& m) {
        if (failures_left > 0) {
            --failures_left;
            return false;
        }
        return bus.send(m);
    });
    badge.set(5);
    failures_left = 1;
    badge.set(3);
    // The failed 3 must not be remembered as sent, or the next set(3) would count as unchanged and
    // the dock would stay at 5.
    EXPECT_EQ(badge.last_count(), 5u);
    badge.set(3);  // the same count again: tried again, not skipped
    EXPECT_EQ(badge.last_count(), 3u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dock_.updates.size() >= 2; }, 5000));
    settle();
    // The failed attempt left no signal, so the dock saw 5 and then a single 3.
    EXPECT_EQ(counts(), (std::vector<qint64>{5, 3}));
}

}  // namespace

#include "notifications_test.moc"
