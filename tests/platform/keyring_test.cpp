// The master key against a Secret Service of our own (fake_secret_service.py) on a private bus:
// whatever the keyring does, no key is replaced and no key file appears behind its back.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

#include "child.h"
#include "core/files.h"
#include "env_guard.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using kivo::platform::dpapi_transform;

// The bytes 0x00 to 0x1f in order, 32 of them written as 64 hex digits, so a test can rebuild the
// raw key with a simple loop.
constexpr const char* kKnownKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The interpreter that has the D-Bus bindings: Debian's own, not one a version manager put first.
QString python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Holds one private bus, one fake keyring process and a temporary folder. The fake gets its state
// file's path on the command line, and the tests read that JSON to see which calls arrived and
// which secrets are stored. The code under test mostly runs in a child process pointed at this
// bus, so start() has to succeed first.
class Keyring : public ::testing::Test {
protected:
    // Starts a bus and the fake keyring with `args`; false (and the test skipped) when the machine
    // lacks them.
    bool start(const QStringList& args) {
        // With --nofork the daemon stays the process that QProcess started, so killing it in
        // TearDown stops the bus. Its address is printed on standard output and read from there.
        daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000)) {
            skip_ = "dbus-daemon is not available";
            return false;
        }
        // The line ends in a newline, which must not become part of the address.
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        const QString script = QStringLiteral(KIVO_SOURCE_DIR "/tests/platform/fake_secret_service.py");
        fake_.start(python(), QStringList{script, "--address", address_, "--state", state_file()} + args);
        // Output may come in several pieces, so reading goes on until "ready" is seen. The wait
        // returns false on a timeout or when the process ends, and that leads to the skip.
        while (fake_.waitForReadyRead(10000))
            if (fake_.readAll().contains("ready")) return true;
        skip_ = "the fake keyring did not start (python3-dbus missing?): " + fake_.readAllStandardError().toStdString();
        return false;
    }
    // Also called by hand between the cases of one test. Waiting for the end matters there,
    // because a QProcess can't be started again while it is still running.
    void TearDown() override {
        for (QProcess* p : {&fake_, &daemon_}) {
            p->kill();
            p->waitForFinished();
        }
    }
    QString state_file() const { return QString::fromStdString((tmp_.path() / "keyring.json").string()); }
    // A missing state file gives an empty object, so calls() and secrets() then return empty lists
    // rather than failing.
    QJsonObject state() const {
        QFile f(state_file());
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    std::vector<QJsonObject> calls(const QString& name) const {
        std::vector<QJsonObject> out;
        for (const auto& c : state()["calls"].toArray())
            if (c.toObject()["call"].toString() == name) out.push_back(c.toObject());
        return out;
    }
    QStringList secrets() const {
        QStringList out;
        for (const auto& i : state()["items"].toArray()) out << i.toObject()["secret"].toString();
        return out;
    }
    fs::path config() const { return tmp_.path() / "config" / "chat.kivo.desktop"; }
    fs::path key_file() const { return config() / "master.key"; }
    fs::path marker() const { return config() / "master-key-in-keyring"; }

    // Runs `body` in a child that talks to this test's keyring.
    std::string as_user_of_keyring(const std::function<std::string()>& body) {
        // The variables are set inside the child's body, next to the code that needs them.
        // KIVO_KEYRING is cleared because a value such as "file" would send the key to a file
        // instead of the keyring.
        const std::string address = address_.toStdString();
        const std::string config_home = (tmp_.path() / "config").string();
        return run_in_child([&] {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
            ::unsetenv("KIVO_KEYRING");
            return body();
        });
    }

    TempDir tmp_;
    QProcess daemon_;
    QProcess fake_;
    QString address_;
    std::string skip_;
};

// Protects and unprotects a text; the error text, or empty on success.
std::string round_trip() {
    // The second argument picks the direction: true protects, false opens. Both go through the key
    // lookup, so a round trip also shows that the two calls agree on the key.
    auto sealed = dpapi_transform(bytes_of("the saved login"), true);
    if (!sealed) return sealed.error().display();
    auto opened = dpapi_transform(*sealed, false);
    if (!opened) return opened.error().display();
    return *opened == bytes_of("the saved login") ? "" : "round trip changed the data";
}

TEST_F(Keyring, UnlockedKeyringKeyIsUsedAsItIs) {
    if (!start({"--item", kKnownKeyHex})) GTEST_SKIP() << skip_;
    const fs::path blob_file = tmp_.path() / "blob";
    // The child hands back only a string, used here for the error text, so the protected bytes
    // travel through a file.
    EXPECT_EQ(as_user_of_keyring([&]() -> std::string {
                  auto sealed = dpapi_transform(bytes_of("secret"), true);
                  if (!sealed) return sealed.error().display();
                  auto w = kivo::write_file_atomic(blob_file, std::string(sealed->begin(), sealed->end()));
                  return w ? "" : w.error().display();
              }),
              "");
    // The key was already there: nothing may be stored, and the secret must still be the one the
    // fake was started with.
    EXPECT_TRUE(calls("CreateItem").empty());
    EXPECT_EQ(secrets(), QStringList{kKnownKeyHex});
    EXPECT_FALSE(fs::exists(key_file()));

    // The blob opens under exactly the keyring's key, put into a key file elsewhere.
    TempDir other;
    std::string raw;
    // Rebuilds the bytes of kKnownKeyHex, since the key file holds them raw and not as hex.
    for (int i = 0; i < 32; ++i) raw.push_back(static_cast<char>(i));
    ASSERT_TRUE(kivo::write_file_atomic(other.path() / "chat.kivo.desktop" / "master.key", raw));
    EnvGuard env;
    // From here the call runs in the test process itself with the key file as its source. The fake
    // keyring plays no part, so opening the blob proves which key sealed it.
    env.set("KIVO_KEYRING", "file");
    env.set("XDG_CONFIG_HOME", other.path().string());
    auto blob = kivo::read_file(blob_file);
    ASSERT_TRUE(blob);
    auto opened = dpapi_transform(Bytes(blob->begin(), blob->end()), false);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, bytes_of("secret"));
}

TEST_F(Keyring, PromptAnsweredUnlocksTheExistingKey) {
    if (!start({"--item", kKnownKeyHex, "--locked"})) GTEST_SKIP() << skip_;
    EXPECT_EQ(as_user_of_keyring(round_trip), "");
    // The round trip needs the key twice, yet the user is asked once.
    EXPECT_EQ(calls("Prompt").size(), 1u);
    EXPECT_TRUE(calls("CreateItem").empty());
    EXPECT_EQ(secrets(), QStringList{kKnownKeyHex});
    EXPECT_FALSE(fs::exists(key_file()));
}

// Every way the keyring can fail to hand over our key ends in an error; nothing is created,
// replaced or written to a key file.
TEST_F(Keyring, FailuresNeverReplaceTheKey) {
    // The marker flag says whether the marker file exists before the run, and the same is expected
    // after it. The error is a piece of the message, not the whole of it.
    struct Case {
        const char* name;
        QStringList fake;
        bool marker;
        const char* error;
        std::size_t create_calls;
    };
    // The marker separates a first run from a lost key. An empty keyring with the marker must
    // report "missing" and create nothing, while the same keyring without it gets a new key, as
    // FirstKeyGoesIntoTheKeyringOnce shows. In the row with "--locked" and no "--dismiss" the
    // prompt is answered, so the error is "missing" and not "locked".
    const std::vector<Case> cases = {
        {"locked, prompt dismissed", {"--item", kKnownKeyHex, "--locked", "--dismiss"}, false, "locked", 0},
        {"locked, prompt dismissed, marker", {"--item", kKnownKeyHex, "--locked", "--dismiss"}, true, "locked", 0},
        {"locked and empty, prompt dismissed", {"--locked", "--dismiss"}, false, "locked", 0},
        {"locked and empty, marker", {"--locked"}, true, "missing", 0},
        {"item gone, marker", {}, true, "missing", 0},
        {"store fails", {"--fail-store"}, false, "refused to store", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the processes of the case before; in the first round there are none. The config
        // folder and the state file go too, or an old marker, stored secret or recorded call would
        // leak into this case.
        TearDown();
        fs::remove_all(tmp_.path() / "config");
        fs::remove(tmp_.path() / "keyring.json");
        if (!start(c.fake)) {
            GTEST_SKIP() << skip_;
        }
        if (c.marker) {
            ASSERT_TRUE(kivo::write_file_atomic(marker(), ""));
        }
        // Taken once the fake is up and before the code under test runs, so the comparison below
        // shows what that run changed.
        const QStringList before = secrets();

        const std::string error = as_user_of_keyring([] {
            auto r = dpapi_transform(bytes_of("x"), true);
            // Success is turned into a text that matches none of the expected errors, so
            // protecting data without the key fails the check below.
            return r ? std::string("protected without the keyring's key") : r.error().display();
        });
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(calls("CreateItem").size(), c.create_calls);
        // Even the attempt that fails must not have asked the keyring to overwrite an existing
        // item.
        for (const auto& call : calls("CreateItem")) EXPECT_FALSE(call["replace"].toBool());
        EXPECT_EQ(secrets(), before);
        EXPECT_FALSE(fs::exists(key_file()));
        // After a failed store the marker must not appear, or the next run would take the key for
        // lost.
        EXPECT_EQ(fs::exists(marker()), c.marker);
    }
}

TEST_F(Keyring, FirstKeyGoesIntoTheKeyringOnce) {
    if (!start({})) GTEST_SKIP() << skip_;
    // Two runs of the program: what the first protects, the second opens.
    const fs::path blob_file = tmp_.path() / "blob";
    EXPECT_EQ(as_user_of_keyring([&]() -> std::string {
                  auto sealed = dpapi_transform(bytes_of("secret"), true);
                  if (!sealed) return sealed.error().display();
                  auto w = kivo::write_file_atomic(blob_file, std::string(sealed->begin(), sealed->end()));
                  return w ? "" : w.error().display();
              }),
              "");
    // A separate child keeps nothing in memory from the first, so it has to fetch the key from the
    // keyring.
    EXPECT_EQ(as_user_of_keyring([&]() -> std::string {
                  auto blob = kivo::read_file(blob_file);
                  if (!blob) return blob.error().display();
                  auto opened = dpapi_transform(Bytes(blob->begin(), blob->end()), false);
                  if (!opened) return opened.error().display();
                  return *opened == bytes_of("secret") ? "" : "another key";
              }),
              "");
    const auto created = calls("CreateItem");
    // One call across both runs: the second found the key and didn't store another.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_FALSE(created[0]["replace"].toBool());
    ASSERT_EQ(secrets().size(), 1);
    // 64 hex digits are a key of 32 bytes.
    EXPECT_EQ(secrets()[0].size(), 64);
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(key_file()));
}

}  // namespace
