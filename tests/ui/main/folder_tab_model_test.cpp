/*
 * Checks how the folder tab model reports changes to its views, and the rules MainView offers to
 * QML. The model test feeds one model a series of tab lists through set_tabs, with spies that keep
 * counting, so each expected total includes the signals of the earlier steps. The other tests need
 * no MainView object: one calls list_area_for with plain values, the other reads the static
 * meta-object.
 */
#include "ui/main/folder_tab_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "ui/main/main_view.h"

using kivo::ui::main_view::FolderTab;
using kivo::ui::main_view::FolderTabModel;
using kivo::ui::main_view::MainView;

namespace {

// Each tab gets an empty count and is not selected, so two calls with the same ids give equal
// lists and a test can alter one field at a time.
std::vector<FolderTab> tabs(std::initializer_list<const char*> ids) {
    std::vector<FolderTab> out;
    for (const char* id : ids) out.push_back({id, QString("Папка ") + id, {}, false});
    return out;
}

}  // namespace

TEST(FolderTabModel, SignalsOnlyWhatChanged) {
    FolderTabModel model;
    // Watches the model's signals throughout and aborts the test run if they break the item model
    // contract.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy counts(&model, &FolderTabModel::countChanged);

    model.set_tabs(tabs({"work", "home"}));
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(counts.size(), 1);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.data(model.index(1), FolderTabModel::IdRole).toString(), "home");

    // A room-list batch that leaves every tab as it was: nothing at all.
    model.set_tabs(tabs({"work", "home"}));
    EXPECT_EQ(resets.size(), 1);
    EXPECT_EQ(changes.size(), 0);

    // One count changes: that row, that role.
    auto next = tabs({"work", "home"});
    // next keeps this count through the following steps, so the later calls do not report the
    // count role again.
    next[1].count_text = "3";
    model.set_tabs(next);
    ASSERT_EQ(changes.size(), 1);
    EXPECT_EQ(changes[0][0].toModelIndex().row(), 1);
    // The third argument of dataChanged lists the roles; an exact match shows that views need not
    // reread the rest of the row.
    EXPECT_EQ(changes[0][2].value<QList<int>>(), QList<int>{FolderTabModel::CountTextRole});
    EXPECT_EQ(model.data(model.index(1), FolderTabModel::CountTextRole).toString(), "3");

    // Selecting a tab changes two rows; renaming changes the name only.
    next[0].selected = true;
    // Row 0 differs only in selection and row 1 only in name, so two signals in row order join the
    // earlier one to make three.
    next[1].name = "Дом";
    model.set_tabs(next);
    ASSERT_EQ(changes.size(), 3);
    EXPECT_EQ(changes[1][2].value<QList<int>>(), QList<int>{FolderTabModel::SelectedRole});
    EXPECT_EQ(changes[2][2].value<QList<int>>(), QList<int>{FolderTabModel::NameRole});
    EXPECT_EQ(resets.size(), 1);

    // A moved or new folder is a reset; the same number of tabs keeps the count quiet.
    model.set_tabs(tabs({"home", "work"}));
    EXPECT_EQ(resets.size(), 2);
    EXPECT_EQ(counts.size(), 1);
    // Going from two tabs to none changes the number, so countChanged fires along with the reset.
    model.set_tabs({});
    EXPECT_EQ(resets.size(), 3);
    EXPECT_EQ(counts.size(), 2);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(MainViewRules, TheListAreaShowsOneOfFive) {
    using Area = MainView::ListArea;
    struct Case {
        bool searching;
        std::size_t visible, rooms;
        bool loaded;
        Area want;
    };
    // Searching wins over everything, then any visible room, even before loading is done. With
    // nothing visible, an unfinished load gives Loading even when 5 rooms are known; once loaded,
    // 5 rooms give Note and none give Empty.
    const Case cases[] = {
        {true, 0, 0, false, Area::Search},   {true, 3, 5, true, Area::Search},    {false, 3, 5, true, Area::Rooms},
        {false, 1, 1, false, Area::Rooms},   {false, 0, 5, true, Area::Note},     {false, 0, 0, true, Area::Empty},
        {false, 0, 0, false, Area::Loading}, {false, 0, 5, false, Area::Loading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.searching << " " << c.visible << " " << c.rooms << " " << c.loaded);
        EXPECT_EQ(kivo::ui::main_view::list_area_for(c.searching, c.visible, c.rooms, c.loaded), c.want);
    }
}

// Works by name on the meta-object, so renaming a property, an enum or a method, or changing a
// parameter's type, fails here rather than when QML runs.
TEST(MainViewRules, StatesQmlReadsAreEnumsNotTextsOrNumbers) {
    const QMetaObject& meta = MainView::staticMetaObject;
    struct Case {
        const char* property;
        const char* enumeration;
    };
    for (const Case& c :
         {Case{"roomArea", "RoomArea"}, Case{"listArea", "ListArea"}, Case{"tab", "Tab"}, Case{"syncStatus", "Sync"}}) {
        SCOPED_TRACE(c.property);
        // An unknown name gives -1, so the index is checked before it is used.
        const int index = meta.indexOfProperty(c.property);
        ASSERT_GE(index, 0);
        const QMetaProperty property = meta.property(index);
        EXPECT_TRUE(property.isEnumType());
        EXPECT_STREQ(property.enumerator().name(), c.enumeration);
    }
    // The menu and banner actions QML calls take enums too.
    for (const char* method : {"room_menu_action(kivo::ui::main_view::MainView::RoomAction)",
                               "folder_menu_action(kivo::ui::main_view::MainView::FolderAction)",
                               "banner_action(kivo::ui::main_view::MainView::BannerAction)",
                               "select_tab(kivo::ui::main_view::MainView::Tab)"})
        EXPECT_GE(meta.indexOfMethod(QMetaObject::normalizedSignature(method)), 0) << method;
    // Sync mirrors the session's status value for value.
    EXPECT_EQ(static_cast<int>(MainView::Sync::Offline), static_cast<int>(kivo::session::SyncStatus::Offline));
    // The enums are separate types, so their values are compared as integers; renumbering either
    // of these on one side only would fail.
    EXPECT_EQ(static_cast<int>(MainView::Sync::Error), static_cast<int>(kivo::session::SyncStatus::Error));
}
