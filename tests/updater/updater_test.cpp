// The Updater's states over a local feed, with the real run time and blocking pool.
#include <atomic>
#include <thread>

#include <QTest>

#include "core/runtime.h"
#include "updater/updater.h"
#include "updater_fixture.h"

using namespace kivo;
using namespace kivo::test;
using Kind = updater::UpdateState::Kind;

namespace {

TEST(UpdaterGlobal, StateBeforeInitIsIdle) {
    ASSERT_EQ(updater::Updater::instance(), nullptr);
    EXPECT_EQ(updater::Updater::state().kind, Kind::Idle);
}

TEST(UpdaterFeed, EnvironmentValueIsTakenAsItIs) {
    EXPECT_EQ(updater::feed_location(""), "");
    EXPECT_EQ(updater::feed_location(" /srv/feed "), " /srv/feed ");
    EXPECT_EQ(updater::feed_location("/srv/лента"), "/srv/лента");
    EXPECT_EQ(updater::feed_location(nullptr), KIVO_UPDATE_FEED_URL_FOR_TESTS);
    EXPECT_EQ(updater::feed_location("/srv/\xff"), KIVO_UPDATE_FEED_URL_FOR_TESTS);
}

TEST(UpdaterGlobal, ATestBuildTreeIsNoSelfManagedInstallation) {
    // The test binary runs from the build tree: the updater must switch itself off here.
    EXPECT_FALSE(updater::update_manager());
}

class UpdaterStates : public InstalledProgram {
protected:
    updater::Updater* start(bool enabled = true) {
        updater::Updater::Options o;
        o.make_manager = [this, enabled]() -> Result<updater::UpdateManager> {
            if (!enabled) return fail("программа установлена не в свою папку");
            return updater::UpdateManager::create(options());
        };
        o.up_to_date_hold = std::chrono::milliseconds(100);
        return updater::Updater::init(owner_.handle(), o);
    }
    bool wait_for(Kind kind) {
        return QTest::qWaitFor([&] { return updater::Updater::state().kind == kind; }, 10000);
    }
    RuntimeOwner owner_;
};

TEST_F(UpdaterStates, FromIdleToAvailableToDownloadingToRestart) {
    publish_version("0.2.0");
    auto* u = start();
    EXPECT_TRUE(u->enabled());
    EXPECT_EQ(u->current().kind, Kind::Idle);  // the scheduled check has not answered yet
    ASSERT_TRUE(wait_for(Kind::Available));
    EXPECT_EQ(u->current().version, "0.2.0");

    u->install();
    EXPECT_EQ(u->current().kind, Kind::Downloading);
    u->install();  // a second press finds nothing to install
    EXPECT_EQ(u->current().kind, Kind::Downloading);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !restarted_.empty(); }, 10000));
    QTest::qWait(20);
    EXPECT_EQ(u->current().kind, Kind::Downloading);
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");
    EXPECT_EQ(restarted_.size(), 1u);
}

// Checks keep coming while the package downloads; none of them may offer the release again, so a
// second press cannot start a second installation.
TEST_F(UpdaterStates, ChecksDuringAnInstallationChangeNothing) {
    publish_version("0.2.0");
    std::atomic<int> checks{0}, restarts{0};
    std::atomic<bool> released{false};
    updater::Updater::Options o;
    o.make_manager = [&]() -> Result<updater::UpdateManager> {
        ++checks;
        auto mo = options();
        // The installation holds at its end until the test lets it go.
        mo.restart = [&](const std::filesystem::path&) {
            ++restarts;
            while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        return updater::UpdateManager::create(std::move(mo));
    };
    o.check_interval = std::chrono::milliseconds(10);
    auto* u = updater::Updater::init(owner_.handle(), o);
    ASSERT_TRUE(wait_for(Kind::Available));

    u->install();
    ASSERT_EQ(u->current().kind, Kind::Downloading);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restarts == 1; }, 10000));
    // A scheduled check starts only after the one before it was applied: two more starts mean at
    // least one whole check answered during the installation.
    const int before = checks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return checks >= before + 2; }, 10000));
    u->check_now();
    EXPECT_EQ(u->current().kind, Kind::Downloading);
    u->install();
    EXPECT_EQ(u->current().kind, Kind::Downloading);

    released = true;
    const int after = checks;
    ASSERT_TRUE(QTest::qWaitFor([&] { return checks >= after + 2; }, 10000));
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(u->current().kind, Kind::Downloading);
    EXPECT_EQ(read_file(root_ / "bin/kivo").value_or("?"), "new");
}

TEST_F(UpdaterStates, AManualCheckWithNothingNewIsUpToDateForAMomentThenIdle) {
    auto* u = start();
    u->check_now();
    ASSERT_TRUE(wait_for(Kind::UpToDate));
    ASSERT_TRUE(wait_for(Kind::Idle));
    expect_untouched();
}

TEST_F(UpdaterStates, FailuresEndInFailedWithTheirTextAndTheProgramUntouched) {
    publish_version("0.2.0");
    auto* u = start();
    ASSERT_TRUE(wait_for(Kind::Available));
    // The package changes after the check: the download finds the hash wrong.
    ASSERT_TRUE(write_file_atomic(feed_ / "kivo-0.2.0.tar.gz", pack(installation("0.2.0", "evil"))));
    u->install();
    ASSERT_TRUE(wait_for(Kind::Failed));
    EXPECT_TRUE(u->current().error.starts_with("пакет обновления")) << u->current().error;
    expect_untouched();

    // A manual check against a manifest signed by someone else fails the same way.
    SigningKey other;
    const auto package = pack(installation("0.3.0", "evil"));
    publish(package, manifest("0.3.0", "kivo-0.2.0.tar.gz", package), &other);
    u->check_now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return u->current().error == "подпись выпуска не подходит"; }, 10000));
    EXPECT_EQ(u->current().kind, Kind::Failed);
    expect_untouched();
}

TEST_F(UpdaterStates, DisabledDoesNothing) {
    publish_version("0.2.0");
    auto* u = start(false);
    EXPECT_FALSE(u->enabled());
    u->check_now();
    u->install();
    QTest::qWait(100);
    EXPECT_EQ(u->current().kind, Kind::Idle);
}

}  // namespace
