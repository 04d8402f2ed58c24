// The access dialog's state against tools/homeserver: bob owns a room that alice (signed in
// through the session layer) joined, and bob plays the other admin who changes levels meanwhile.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

#include "access_fixture.h"

using kivo::roles::PermissionKey;
using kivo::roles::PermissionKind;
using kivo::roles::RoleTable;
using kivo::test::encode_segment;
using kivo::test::kWait;
using kivo::ui::access::AccessView;
using json = nlohmann::ordered_json;

namespace {

using AccessViewTest = kivo::test::AccessFixture;

// Each case arms one failure and then expects the next load to succeed, so the view has to tell a
// refused or broken read from a room it has not joined. Failed must leave table() empty and fill
// load_error(), and Loaded must clear that text again.
TEST_F(AccessViewTest, AFailedLoadIsAnErrorWithRetryNotAbsentMembership) {
    struct Case {
        const char* what;
        std::string path;
        int status;
        const char* errcode;
    };
    const std::string tags = tags_path();
    const Case cases[] = {
        {"levels refused", levels_path(), 403, "M_FORBIDDEN"},
        {"levels failing", levels_path(), 500, "M_UNKNOWN"},
        {"tags refused", tags, 403, "M_FORBIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rule answers one request only and must stand before open(), because the view starts
        // loading without a load() call. The retry further down then meets the real server.
        fail_next("GET", c.path, c.status, c.errcode);
        auto view = open();
        wait_loaded(*view);
        EXPECT_EQ(view->load_state(), AccessView::Load::Failed);
        EXPECT_TRUE(view->load_error().startsWith("Не удалось загрузить роли: ")) << view->load_error().toStdString();
        EXPECT_FALSE(view->table());
        view->load();  // the retry
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->load_state() == AccessView::Load::Loaded; }, kWait));
        EXPECT_EQ(view->table()->context.user_level(alice_), 100);
        EXPECT_TRUE(view->load_error().isEmpty());
    }

    // Only a room the user is not joined to is "not a member".
    const std::string other = call("POST", "/_matrix/client/v3/createRoom", json{{"invite", json::array({alice_})}},
                                   bob_.access_token)["room_id"];
    // The lookup resembles wait_for_room() but leaves out its Joined check. Alice is only invited
    // to this second room, so wait_for_room() would run into its timeout and return null.
    auto client = client_;
    std::shared_ptr<mx::Room> invited;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            invited = run([client, other]() -> QCoro::Task<std::shared_ptr<mx::Room>> {
                auto room = kivo::backend::find_room(*client, other);
                co_return room ? *room : nullptr;
            });
            return invited != nullptr;
        },
        kWait));
    AccessView view(rt(), invited, AccessView::Tab::Permissions);
    wait_loaded(view);
    EXPECT_EQ(view.load_state(), AccessView::Load::NotMember);
    EXPECT_TRUE(view.load_error().isEmpty());
}

// Two loads of one view are made to finish in the reverse order. The delay has a count of 1, so it
// holds only the first read, and the second load completes with the old levels.
TEST_F(AccessViewTest, AnOlderLoadAnswerNeverReplacesANewerOne) {
    auto content = levels();
    content["kick"] = 33;
    // The first load's read of the levels waits at the server; a second load overtakes it.
    call("POST", "/_test/delay", json{{"path_prefix", levels_path()}, {"count", 1}, {"ms", 1500}}, "");
    auto view = open();
    view->load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->load_state() == AccessView::Load::Loaded; }, kWait));
    EXPECT_EQ(view->table()->context.top_level_value("kick"), 50);
    // The waiting read now finds other levels; its answer comes last but belongs to the older load.
    put_levels(content);
    // The wait of 2500 ms outlasts the 1500 ms delay and keeps the event loop running, so the held
    // answer has its chance to arrive. A view that accepted it would now show 33.
    QTest::qWait(2500);
    EXPECT_EQ(view->table()->context.top_level_value("kick"), 50);
    // A third load must bring 33. That proves the new level was on the server all along, and that
    // the 50 above came from dropping the late answer. The table is read while this load runs, so
    // the view has to keep the old one until then.
    view->load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->table()->context.top_level_value("kick") == 33; }, kWait));
}

// Follows one save through its states: parked for confirmation, cancelled, dropped by an edit,
// refused by the server and at last accepted. Alice starts at 100, so assigning herself level:50
// is what makes request_save() park instead of send.
TEST_F(AccessViewTest, LoweringTheOwnLevelWaitsForConfirmationAndMergesWithTheOtherAdmin) {
    auto view = open();
    wait_loaded(*view);
    ASSERT_EQ(view->load_state(), AccessView::Load::Loaded);
    QSignalSpy saved(view.get(), &AccessView::saved);
    auto lower_self = [&](RoleTable& t) -> std::expected<void, kivo::roles::RoleEditError> {
        t.assign_member(alice_, "level:50");
        return {};
    };
    view->edit(lower_self);
    view->request_save();
    EXPECT_TRUE(view->confirming());
    EXPECT_FALSE(view->saving()) << "nothing is sent before the confirmation";
    view->cancel_save();
    EXPECT_FALSE(view->confirming());
    view->request_save();
    ASSERT_TRUE(view->confirming());

    // Any accepted edit drops the waiting save; a refused one keeps it and shows why.
    view->edit([](RoleTable&) -> std::expected<void, kivo::roles::RoleEditError> {
        return std::unexpected(kivo::roles::RoleEditError::NoRoomBetween);
    });
    EXPECT_TRUE(view->confirming());
    EXPECT_EQ(view->error(), "Между соседними ролями не осталось места. Передвиньте роль в другое место.");
    view->edit(lower_self);
    EXPECT_FALSE(view->confirming());
    EXPECT_TRUE(view->error().isEmpty());
    view->request_save();
    ASSERT_TRUE(view->confirming());

    // Bob changes another level meanwhile; a first confirmed save is refused by the server.
    auto theirs = levels();
    theirs["kick"] = 75;
    put_levels(theirs);
    // Armed after put_levels(), since bob's own PUT goes to the same path and would use up the
    // single failure.
    fail_next("PUT", levels_path(), 403, "M_FORBIDDEN");
    view->confirm_save();
    EXPECT_TRUE(view->saving());
    view->confirm_save();  // a second press while saving is dropped
    wait_saved(*view);
    EXPECT_TRUE(view->error().startsWith("Не удалось сохранить: права не сохранены")) << view->error().toStdString();
    EXPECT_TRUE(view->confirming()) << "the confirmation stays and can be sent again";
    // The zero also covers the dropped second press: the rule fails one PUT only, so another one
    // would not have met it.
    EXPECT_EQ(saved.count(), 0);

    view->confirm_save();
    wait_saved(*view);
    EXPECT_TRUE(view->error().isEmpty()) << view->error().toStdString();
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(view->notice(), "Роли сохранены");
    EXPECT_FALSE(view->confirming());
    const auto now = levels();
    EXPECT_EQ(now["users"][alice_], 50);
    // The view loaded its table before bob wrote 75. A save that sent the whole loaded table would
    // put the old kick level back, so this value shows that only alice's edit is applied to the
    // current content.
    EXPECT_EQ(now["kick"], 75) << "the other admin's change stays";
    // The reload shows the saved state.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->table()->context.user_level(alice_) == 50; }, kWait));
}

TEST_F(AccessViewTest, AReloadDropsAParkedSaveAndItsError) {
    auto view = open(AccessView::Tab::Permissions);
    wait_loaded(*view);
    view->edit([&](RoleTable& t) -> std::expected<void, kivo::roles::RoleEditError> {
        t.assign_member(alice_, "level:0");
        return {};
    });
    view->request_save();
    ASSERT_TRUE(view->confirming());
    // The refused edit leaves the save parked and sets an error, so both are present when load()
    // runs and both must be gone after it.
    view->edit([](RoleTable&) -> std::expected<void, kivo::roles::RoleEditError> {
        return std::unexpected(kivo::roles::RoleEditError::AboveOwnRole);
    });
    ASSERT_FALSE(view->error().isEmpty());
    view->load();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->confirming(); }, kWait));
    EXPECT_TRUE(view->error().isEmpty());

    // A send-messages choice saves at once, and its notice names the tab.
    view->edit([](RoleTable& t) -> std::expected<void, kivo::roles::RoleEditError> {
        // This changes what inviting needs and leaves alice's own level at 100, so request_save()
        // has nothing to confirm.
        t.set_permission(PermissionKey{PermissionKind::TopLevel, "invite"}, "level:50");
        return {};
    });
    view->request_save();
    EXPECT_FALSE(view->confirming());
    wait_saved(*view);
    EXPECT_EQ(view->notice(), "Права сохранены");
    EXPECT_EQ(levels()["invite"], 50);
}

// The save must not depend on the view's lifetime: once request_save() has started it, destroying
// the view may end the reporting but not the write.
TEST_F(AccessViewTest, AViewDroppedDuringASaveEndsQuietlyAndTheSaveStillLands) {
    auto view = open();
    wait_loaded(*view);
    view->edit([](RoleTable& t) -> std::expected<void, kivo::roles::RoleEditError> {
        t.set_permission(PermissionKey{PermissionKind::TopLevel, "redact"}, "level:100");
        return {};
    });
    // Set after the load and just before the save. Earlier, the load's own read of the same path
    // would have used up the single delay, and the save could finish before the view is destroyed.
    call("POST", "/_test/delay", json{{"path_prefix", levels_path()}, {"count", 1}, {"ms", 300}}, "");
    view->request_save();
    ASSERT_TRUE(view->saving());
    view.reset();
    // With the view gone, the server itself is polled through bob's token until the new level
    // shows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return levels()["redact"] == 100; }, kWait));
}

}  // namespace
