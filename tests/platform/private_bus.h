#pragma once
// A private session bus (dbus-daemon) for one test, so fake desktop services can be put on it.
#include <QDBusConnection>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000))
            GTEST_SKIP() << "dbus-daemon is not available";
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    void TearDown() override {
        daemon_.kill();
        daemon_.waitForFinished();
    }
    QDBusConnection connect(const QString& name) { return QDBusConnection::connectToBus(address_, name); }

    QProcess daemon_;
    QString address_;
};
