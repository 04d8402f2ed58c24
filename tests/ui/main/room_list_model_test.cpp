/*
 * Drives RoomListModel through its whole-list setter and checks that it ends with exactly the rows
 * it was given, whatever it held before. The tests feed it random lists, a thousand rooms of which
 * one moves, and lists with a repeated id. A QAbstractItemModelTester in Fatal mode watches the
 * model in each test, so a row edit announced wrongly ends the run.
 */
#include "ui/main/room_list_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <algorithm>
#include <random>

using kivo::content::RoomEntry;
using kivo::ui::main_view::RoomListModel;

namespace {

// The version goes into the unread count, so room(5, 0) and room(5, 1) share an id but differ as
// entries.
RoomEntry room(int n, std::uint64_t version = 0) {
    RoomEntry r;
    r.room_id = "!" + std::to_string(n) + ":x";
    r.name = kivo::content::SharedString("Комната " + std::to_string(n));
    r.unread_messages = version;
    return r;
}

// Reads through data() as a view does, so it also covers the role lookup that rows() would bypass.
std::vector<std::string> model_ids(const RoomListModel& model) {
    std::vector<std::string> out;
    for (int i = 0; i < model.rowCount(); ++i)
        out.push_back(model.data(model.index(i), RoomListModel::RoomIdRole).toString().toStdString());
    return out;
}

std::vector<std::string> ids(const std::vector<RoomEntry>& rooms) {
    std::vector<std::string> out;
    for (const auto& r : rooms) out.push_back(r.room_id);
    return out;
}

}  // namespace

TEST(RoomListModel, RandomListsArriveAsExactRowEdits) {
    RoomListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<RoomEntry> target;
        // n is 0 to 39, and an id is kept when a draw below 60 is under n, so a list may be empty
        // and holds about 39 of the 60 rooms on average at the top end.
        const int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < 60; ++i)
            if (static_cast<int>(rng() % 60) < n) target.push_back(room(i, rng() % 3));
        std::shuffle(target.begin(), target.end(), rng);
        model.set_rows(target, round % 50 == 0);
        ASSERT_EQ(model_ids(model), ids(target)) << round;
        // Ids alone would miss a room whose version changed while its id and place stayed right.
        ASSERT_EQ(model.rows(), target) << round;
    }
}

TEST(RoomListModel, OneRoomMovingToTheTopIsOneMoveAndOneChange) {
    RoomListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    std::vector<RoomEntry> rows;
    for (int i = 0; i < 1000; ++i) rows.push_back(room(i));
    model.set_rows(rows, false);
    // Qt moves a persistent index by the row signals the model sends, so this one shows whether
    // the move was announced rightly.
    const QPersistentModelIndex held = model.index(500);

    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    auto next = rows;
    RoomEntry top = room(700, 5);
    next.erase(next.begin() + 700);
    next.insert(next.begin(), top);
    model.set_rows(next, false);
    EXPECT_EQ(moved.size(), 1);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(reset.size() + inserted.size() + removed.size(), 0);
    EXPECT_EQ(model.data(model.index(0), RoomListModel::BadgeTextRole).toString(), "5");
    // The row a person was looking at is the same room afterwards.
    EXPECT_EQ(held.data(RoomListModel::RoomIdRole).toString(), "!500:x");
}

TEST(RoomListModel, RepeatedRoomIdsStillEndEqual) {
    RoomListModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.set_rows({room(1), room(2), room(3)}, false);
    // Id 2 appears twice, so an id no longer points to a single row; room 3 goes and room 1 ends
    // up last.
    const std::vector<RoomEntry> twice{room(2), room(2), room(1)};
    model.set_rows(twice, false);
    EXPECT_EQ(model_ids(model), ids(twice));
    model.set_rows({room(3)}, false);
    EXPECT_EQ(model_ids(model), (std::vector<std::string>{"!3:x"}));
}
