// The devices list model: rows follow each new list by device id under the model tester, and the
// texts a row shows.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <random>
#include <string>
#include <vector>

#include "ui/settings/account/device_list_model.h"

using kivo::session::DeviceEntry;
using kivo::session::DeviceTrust;
using kivo::ui::account_settings::activity_line;
using kivo::ui::account_settings::DeviceListModel;

namespace {

// Feeds lists of devices to the model and checks the rows, signals and texts that come out. Test
// entries come from one builder, and row order is read back through the model's role data, as a
// view would read it. Two tests keep a fatal model tester attached while the list changes, so an
// inconsistent row signal aborts the run at once. The other two go through tables of cases for the
// trust texts and the activity line.
DeviceEntry device(std::string id, std::optional<std::uint64_t> seen = std::nullopt,
                   DeviceTrust trust = DeviceTrust::NotChecked) {
    DeviceEntry d;
    d.device_id = std::move(id);
    d.last_seen_ms = seen;
    d.trust = trust;
    return d;
}

std::vector<std::string> ids(const DeviceListModel& m) {
    std::vector<std::string> out;
    for (int i = 0; i < m.rowCount(); ++i)
        out.push_back(m.data(m.index(i), DeviceListModel::DeviceIdRole).toString().toStdString());
    return out;
}

}  // namespace

TEST(DeviceListModel, RandomListsAreFollowedRowByRow) {
    DeviceListModel model;
    // Attached before the first replace so that it watches every change. Declared after the model,
    // it is destroyed first.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The fixed seed gives the same lists on each run of a build, so a failing round number can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<DeviceEntry> next;
        const int size = static_cast<int>(random() % 8);
        for (int i = 0; i < size; ++i) {
            // Up to seven ids drawn from ten values make repeats within a list and overlaps
            // between rounds common, which exercises inserts, removals, moves and duplicates.
            next.push_back(device("D" + std::to_string(random() % 10),
                                  random() % 3 ? std::optional<std::uint64_t>(random() % 5) : std::nullopt,
                                  static_cast<DeviceTrust>(random() % 4)));
        }
        // Expected order is that of first appearance: D3, D1, D3 gives D3, D1.
        std::vector<std::string> want;
        for (const auto& d : next)
            if (std::find(want.begin(), want.end(), d.device_id) == want.end()) want.push_back(d.device_id);
        model.replace(next);
        // Must stop the test on a mismatch, because the loop below indexes the rows by positions
        // in the expected list.
        ASSERT_EQ(ids(model), want) << "round " << round;
        // Each row shows the first entry of its id.
        for (std::size_t i = 0; i < want.size(); ++i) {
            auto first = std::find_if(next.begin(), next.end(), [&](const auto& d) { return d.device_id == want[i]; });
            EXPECT_EQ(model.rows()[i].trust, first->trust);
            EXPECT_EQ(model.rows()[i].last_seen_ms, first->last_seen_ms);
        }
    }
}

TEST(DeviceListModel, AnUnchangedListChangesNoRowAndARemovedDeviceGoes) {
    DeviceListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.replace({device("A", 5), device("B"), device("C", 1)});
    // The spies start after the first fill, so its insertions are not counted.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy count(&model, &DeviceListModel::countChanged);
    model.replace({device("A", 5), device("B"), device("C", 1)});
    EXPECT_EQ(changed.size(), 0);
    model.remove_device("B");
    EXPECT_EQ(ids(model), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(removed.size(), 1);
    // Counted over both the equal replace and the removal, so only the removal may announce a new
    // count.
    EXPECT_EQ(count.size(), 1);
    model.remove_device("gone");
    EXPECT_EQ(reset.size(), 0);
}

TEST(DeviceListModel, TrustTextsAndTheUnknownNote) {
    struct Case {
        DeviceTrust trust;
        DeviceListModel::Trust shown;
        const char* status;
    };
    const Case cases[] = {
        {DeviceTrust::Verified, DeviceListModel::Trust::Verified, "Подтверждено"},
        {DeviceTrust::Unverified, DeviceListModel::Trust::Unverified, "Не подтверждено"},
        {DeviceTrust::UnknownDevice, DeviceListModel::Trust::NoEncryption, "Без шифрования"},
        {DeviceTrust::NotChecked, DeviceListModel::Trust::Unknown, "Статус неизвестен"},
    };
    for (const auto& c : cases) {
        DeviceListModel model;
        model.replace({device("A", std::nullopt, c.trust)});
        EXPECT_EQ(model.data(model.index(0), DeviceListModel::TrustRole).value<DeviceListModel::Trust>(), c.shown);
        EXPECT_EQ(model.data(model.index(0), DeviceListModel::StatusRole).toString(), c.status);
        // Only a device not yet checked raises the note; one shown as having no encryption does
        // not.
        EXPECT_EQ(model.any_unknown(), c.trust == DeviceTrust::NotChecked);
    }
}

TEST(DeviceListModel, TheActivityLine) {
    constexpr std::uint64_t day = 86'400'000;
    // Day 200 leaves room to subtract 90 days: the result is day 110, so the unsigned arithmetic
    // in the cases does not wrap.
    constexpr std::int64_t now = 200 * static_cast<std::int64_t>(day);
    struct Case {
        const char* what;
        std::optional<std::uint64_t> seen;
        std::optional<std::string> ip;
        bool stale;
    };
    // The limit is strict: exactly 90 days is not stale, one millisecond more is. For a time one
    // day ahead, a plain unsigned now minus seen would wrap to a huge age, yet the line must not
    // call it stale.
    const Case cases[] = {
        {"never seen", std::nullopt, std::nullopt, false},
        {"exactly 90 days", now - 90 * day, "10.0.0.1", false},
        {"one millisecond more", now - 90 * day - 1, std::nullopt, true},
        {"in the future", now + day, "::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceEntry d = device("A", c.seen);
        d.last_seen_ip = c.ip;
        const QString line = activity_line(d, now);
        EXPECT_EQ(line.startsWith(c.seen ? "Активность: " : "Активность неизвестна"), true) << line.toStdString();
        EXPECT_EQ(line.contains(" · не использовалось больше 90 дней"), c.stale) << line.toStdString();
        EXPECT_EQ(line.endsWith(QString::fromStdString(" · " + c.ip.value_or("-"))), c.ip.has_value())
            << line.toStdString();
    }
}
