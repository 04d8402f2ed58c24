/*
 * Moves a keyed list model from one row list to another and checks both the final rows and the
 * signals sent on the way. Each table case fills a model, takes persistent indexes, attaches
 * signal spies and only then calls set_rows again, so the first fill is not counted. The table
 * runs once with short and once with long keys. Two further tests cover a new value under a kept
 * key, and repeated keys. QAbstractItemModelTester watches each model in Fatal mode, so a broken
 * begin/end sequence aborts the run.
 */
#include "ui/components/keyed_rows.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include <string>
#include <vector>

namespace {

struct Row {
    std::string key;
    int value = 0;
    // Compares key and value, so comparing whole row lists also catches a stale value behind a
    // right key.
    bool operator==(const Row&) const = default;
    QVariant role(int role) const {
        if (role == Qt::UserRole + 1) return QString::fromStdString(key);
        if (role == Qt::UserRole + 2) return value;
        return {};
    }
    // The numbers here must match those in role(); both are written out by hand.
    static QHash<int, QByteArray> names() { return {{Qt::UserRole + 1, "key"}, {Qt::UserRole + 2, "value"}}; }
};

using Model = kivo::ui::KeyedRows<Row>;

// Keys short enough to sit inside std::string itself, and keys that are always on the heap.
std::string key_of(char name, bool long_keys) {
    // A long key is 1 + 24 + 12 = 37 characters, more than the common standard libraries store
    // inline.
    return long_keys ? "!" + std::string(24, name) + ":example.org" : std::string(1, name);
}

std::vector<Row> rows_of(const std::string& names, bool long_keys, int value = 0) {
    std::vector<Row> out;
    for (const char c : names) out.push_back({key_of(c, long_keys), value});
    return out;
}

// Reads through index() and data(), as a view does, so it checks the model's face and not just the
// list behind rows().
std::vector<std::string> model_keys(const Model& model) {
    std::vector<std::string> out;
    for (int i = 0; i < model.rowCount(); ++i)
        out.push_back(model.data(model.index(i), Qt::UserRole + 1).toString().toStdString());
    return out;
}

struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool reset;
    // These count signals, not rows: "abcdefg" to "aeg" drops four rows but removes the run bcd
    // and the single f, so removed is 2.
    int inserted, removed, moved, resets;  // moved -1: not counted
};

class KeyedRowsTable : public ::testing::TestWithParam<bool> {};

TEST_P(KeyedRowsTable, EachEditIsTheSmallestRowChangeAndKeptRowsKeepTheirIndexes) {
    const bool long_keys = GetParam();
    const std::vector<Case> cases = {
        {"insert into empty", "", "abc", false, 1, 0, 0, 0},
        {"insert in the middle", "ace", "abcde", false, 2, 0, 0, 0},
        {"remove a run and a single row", "abcdefg", "aeg", false, 0, 2, 0, 0},
        {"remove everything", "abc", "", false, 0, 1, 0, 0},
        {"one row to the top", "abcdef", "eabcdf", false, 0, 0, 1, 0},
        {"one row to the bottom", "abcdef", "bcdefa", false, 0, 0, 1, 0},
        {"reversed", "abcdef", "fedcba", false, 0, 0, 5, 0},
        {"move, insert and remove at once", "abcdef", "fxbcay", false, 2, 1, 2, 0},
        {"asked reset", "abc", "cab", true, 0, 0, 0, 1},
        {"asked reset of an empty list inserts", "", "ab", true, 1, 0, 0, 0},
        {"too many moves", "abcdefghijklmnopqrstuvwxyz", "zyxwvutsrqponmlkjihgfedcba", false, 0, 0, -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The six reversed rows must still fit as 5 moves, while the 26 reversed rows must end in
        // one reset.
        Model model(nullptr, 8);
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        model.set_rows(rows_of(c.before, long_keys));
        std::vector<QPersistentModelIndex> held;
        // Taken before the second set_rows: Qt carries persistent indexes along only through
        // correctly announced changes, so they show whether a kept row was moved or removed and
        // inserted anew.
        for (int i = 0; i < model.rowCount(); ++i) held.emplace_back(model.index(i));

        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        const auto target = rows_of(c.after, long_keys);
        model.set_rows(target, c.reset);

        EXPECT_EQ(model.rows(), target);
        std::vector<std::string> want;
        for (const auto& r : target) want.push_back(r.key);
        EXPECT_EQ(model_keys(model), want);
        EXPECT_EQ(inserted.size(), c.inserted);
        EXPECT_EQ(removed.size(), c.removed);
        if (c.moved >= 0) EXPECT_EQ(moved.size(), c.moved);
        EXPECT_EQ(resets.size(), c.resets);
        EXPECT_EQ(changed.size(), 0);  // equal rows are not reported as changed
        // A model reset invalidates persistent indexes, so there is no kept identity to check.
        if (c.resets != 0) continue;
        // A row that stays is the same row for the view that held it, wherever it went.
        for (std::size_t i = 0; i < held.size(); ++i) {
            const auto key = key_of(c.before[i], long_keys);
            // Row i was built from letter i of before, and no letter repeats in a case, so a plain
            // search tells whether the row stays. For "abcdef" to "fxbcay", d and e must be
            // invalid while a, b, c and f still answer with their own keys.
            if (c.after.find(c.before[i]) == std::string::npos) {
                EXPECT_FALSE(held[i].isValid()) << key;
                continue;
            }
            ASSERT_TRUE(held[i].isValid()) << key;
            EXPECT_EQ(held[i].data(Qt::UserRole + 1).toString().toStdString(), key);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KeyLength, KeyedRowsTable, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LongKeys" : "ShortKeys"; });

TEST(KeyedRows, AChangedRowIsOneDataChangeInPlace) {
    Model model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.set_rows(rows_of("abc", false));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    auto next = rows_of("abc", false);
    // The key stays b, so this must arrive as a data change of row 1 and not as a removal and an
    // insertion.
    next[1].value = 7;
    model.set_rows(next);
    ASSERT_EQ(changed.size(), 1);
    // The first signal argument is the top left index of the changed range.
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(model.data(model.index(1), Qt::UserRole + 2).toInt(), 7);
}

TEST(KeyedRows, ARepeatedKeyIsKeptAsItsOwnRow) {
    Model model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.set_rows(rows_of("ab", false));
    // Both new rows carry keys that are already present, and the model must hold four rows, not
    // fold them into two. Going back to "ba" then drops repeats and reorders at once; only the
    // resulting rows are checked, not the signals.
    const auto target = rows_of("abab", false);
    model.set_rows(target);
    EXPECT_EQ(model.rows(), target);
    model.set_rows(rows_of("ba", false));
    EXPECT_EQ(model.rows(), rows_of("ba", false));
}

}  // namespace
