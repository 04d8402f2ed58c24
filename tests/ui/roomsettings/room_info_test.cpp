// The room information panel: its member grouping as a table of cases, then the side column drawn
// in the real room view against tools/homeserver, every link reaching the room view or the panel.
#include "ui/roomsettings/room_info.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>

#include "backend/signed_in_test.h"
#include "shell/prefs.h"
#include "support/qt_wait.h"
#include "support/view_harness.h"

// A statically linked QML module registers its types only if something refers to its plugin. These
// macros are that reference, and without them the room view loaded in open() could not resolve the
// types it uses.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomSettingsPlugin)

using kivo::backend::RoomMemberEntry;
using kivo::test::encode_segment;
using kivo::test::wait_until;
using kivo::ui::room::RoomView;
using kivo::ui::room::RoomViewEvent;
using kivo::ui::roomsettings::member_lines;
using json = nlohmann::ordered_json;

namespace {

// An upper limit for conditions that depend on answers and syncs from the homeserver; a wait ends
// as soon as its condition holds.
constexpr int kWaitMs = 60000;

// The ranks used here show in the expected lines of the table: 0 gets "Создатель", 1 "Админ", 2
// "Модер", and 3 has no badge.
RoomMemberEntry member(std::string id, std::string name, std::uint8_t rank) {
    return RoomMemberEntry{std::move(id), std::move(name), std::nullopt, rank};
}

// Titles as "# title", members as their name line and badge.
std::vector<std::string> render(const std::vector<kivo::ui::roomsettings::MemberLine>& lines) {
    std::vector<std::string> out;
    // A line with a title is printed as a heading, and its name and badge are then ignored. A
    // member with a badge becomes "Аня [Админ]", one without a badge just "zed".
    for (const auto& l : lines)
        out.push_back(l.title.isEmpty() ? (l.name + (l.badge.isEmpty() ? "" : " [" + l.badge + "]")).toStdString()
                                        : "# " + l.title.toStdString());
    return out;
}

TEST(MemberLines, GroupsByRankAndName) {
    const auto admin = member("@a:x", "Аня", 1);
    const auto creator = member("@c:x", "Сева", 0);
    const auto mod = member("@m:x", "Миша", 2);
    const auto zed = member("@z:x", "zed", 3);
    const auto boris = member("@b:x", "Борис", 3);
    const auto boris2 = member("@b2:x", "БОРИС", 3);
    const auto own = member("@me:x", "Я", 3);
    struct Case {
        const char* what;
        std::vector<RoomMemberEntry> members;
        bool direct;
        std::vector<std::string> lines;
    };
    // The heading of the plain group depends on whether staff exist: "Остальные" after staff,
    // "Участники" alone. Борис and БОРИС compare equal without case, so they stay in input order,
    // which needs a stable sort. In the direct chat Аня (rank 1) precedes zed (rank 3) although
    // Latin sorts before Cyrillic, which fits rank still ordering members whose badges are hidden.
    // A direct chat keeps its heading even with no members.
    const std::vector<Case> cases = {
        {"staff first, then the rest; Latin before Cyrillic; case-equal names keep their order",
         {boris, admin, zed, creator, boris2, mod, own},
         false,
         {"# Администрация", "Сева [Создатель]", "Аня [Админ]", "Миша [Модер]", "# Остальные", "zed", "Борис", "БОРИС",
          "Я (вы)"}},
        {"no staff", {boris, zed}, false, {"# Участники", "zed", "Борис"}},
        {"only staff", {mod, admin}, false, {"# Администрация", "Аня [Админ]", "Миша [Модер]"}},
        {"nothing loaded", {}, false, {}},
        {"a direct chat: one group, no badges", {zed, admin}, true, {"# Участники", "Аня", "zed"}},
        {"a direct chat before its members load", {}, true, {"# Участники"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the first case contains "@me:x", so only there a line carries the "(вы)" suffix.
        EXPECT_EQ(render(member_lines(c.members, c.direct, "@me:x")), c.lines);
    }
}

// The list is cut by the number of loaded members, while the texts are computed from the room's
// full count, so 500 loaded out of 1234 keeps the two apart.
TEST(MemberLines, ShowsTheFirst300AndCountsTheRest) {
    std::vector<RoomMemberEntry> members;
    for (int i = 0; i < 500; ++i)
        members.push_back(member("@u" + std::to_string(i) + ":x", "u" + std::to_string(i), 3));
    const auto lines = member_lines(members, false, "");
    // 300 members plus one heading: everyone has rank 3, so there is a single group.
    EXPECT_EQ(lines.size(), 301u);
    // The thousands separator is a no-break space, so a comparison with an ordinary space would
    // fail.
    EXPECT_EQ(kivo::ui::roomsettings::member_total(1234, 500), QString("1\u00A0234"));
    // 1234 - 300 = 934: the rest is taken from the full count and not from the 500 loaded, which
    // would give 200. The noun form follows the last digit, 4.
    EXPECT_EQ(kivo::ui::roomsettings::more_members(1234, 500, false), "Ещё 934 участника");
    // With the last argument true the line is left out even though members remain.
    EXPECT_EQ(kivo::ui::roomsettings::more_members(1234, 500, true), "");
    // Two members fit below the limit of 300, so nothing is left to count.
    EXPECT_EQ(kivo::ui::roomsettings::more_members(2, 2, false), "");
    EXPECT_EQ(kivo::ui::roomsettings::more_members(40, 0, false), "") << "nothing loaded: no line";
    EXPECT_EQ(kivo::ui::roomsettings::member_total(0, 0), "0");
}

// A room with two members of equal power, created over HTTP by bob and shown from alice's side.
// SetUp prepares the room and the preferences; open() builds the view and its QML, and each test
// calls it first.
class SideColumnTest : public kivo::test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so without this check the
        // code below would use a session that was never signed in.
        if (HasFatalFailure()) return;
        // The override replaces the whole "users" map, so bob lists himself beside alice to keep
        // his own 100. Alice needs her 100 for can_edit_room(), which open() waits for. The topic
        // has spaces and a line break around it so that trimming can be seen.
        room_ = call("POST", "/_matrix/client/v3/createRoom",
                     json{{"invite", json::array({alice_})},
                          {"name", "Кухня"},
                          {"topic", "  Про еду  \n"},
                          {"power_level_content_override", json{{"users", json{{bob_.user_id, 100}, {alice_, 100}}}}}},
                     bob_.access_token)["room_id"]
                    .get<std::string>();
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room_), json::object(), alice2_.access_token);
        // Fixture members can't be captured by name, so the lambda takes local copies. A coroutine
        // lambda reads its captures from the lambda object, which here lives until the full
        // expression with run() ends.
        auto client = client_;
        const auto room_id = room_;
        ASSERT_TRUE(wait_until(
            [&] {
                return run([client, room_id]() -> QCoro::Task<bool> {
                    // Joined, not only invited: the rights are read once, from the joined room's state.
                    auto room = kivo::backend::find_room(*client, room_id);
                    co_return room && (*room)->state() == mx::RoomState::Joined;
                });
            },
            kWaitMs));
        prefs_ = std::make_unique<kivo::prefs::PrefsStore>(dir_.path(), kivo::prefs::Prefs{});
    }
    // Users go before what they use: the QML scene draws the view, the view holds a raw pointer to
    // the preferences, and the base class takes down the session last. After a failed SetUp the
    // pointers are null and reset() does nothing.
    void TearDown() override {
        ui_.reset();
        view_.reset();
        prefs_.reset();
        SignedInTest::TearDown();
    }
    void open() {
        // The room list entry is filled by hand with the same name and untrimmed topic that SetUp
        // gave the server, so the texts agree whichever source the panel reads.
        kivo::content::RoomEntry entry;
        entry.room_id = room_;
        entry.name = kivo::content::SharedString("Кухня");
        entry.topic = kivo::content::SharedString("  Про еду  \n");
        entry.member_count = 2;
        view_ = std::make_unique<RoomView>(rt(), session_, entry, prefs_.get());
        // The spy is attached before the QML loads, so it also records events sent during loading.
        // Tests therefore compare with an earlier count and don't assume zero.
        events_ = std::make_unique<QSignalSpy>(view_.get(), &RoomView::viewEvent);
        ASSERT_TRUE(wait_until([&] { return view_->open_state() == RoomView::OpenState::Open; }, kWaitMs));
        // Being open is not enough: the members and the right to edit may come later, and the
        // tests click member rows and the edit link.
        ASSERT_TRUE(wait_until([&] { return view_->members().size() == 2 && view_->can_edit_room(); }, kWaitMs));
        ui_ = std::make_unique<kivo::test::ViewHarness>();
        ASSERT_TRUE(ui_->load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
    }
    // The spy must already hold an event, since last() on an empty list is undefined.
    RoomViewEvent::Kind last_event() const { return qvariant_cast<RoomViewEvent>(events_->last().at(0)).kind; }

    std::string room_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    std::unique_ptr<RoomView> view_;
    std::unique_ptr<QSignalSpy> events_;
    std::unique_ptr<kivo::test::ViewHarness> ui_;
};

TEST_F(SideColumnTest, TheInformationPanelShowsTheRoomAndOpensItsDialogs) {
    open();
    ASSERT_TRUE(ui_->wait_shown("room-info"));
    EXPECT_EQ(ui_->text("info-name"), "Кухня");
    EXPECT_EQ(ui_->text("info-subtitle"), "Про еду") << "the topic, trimmed";
    EXPECT_EQ(ui_->text("info-total"), "2");
    ASSERT_TRUE(ui_->wait_shown("member-" + QString::fromStdString(alice_)));
    EXPECT_TRUE(ui_->find_by_text("alice (вы)") != nullptr);
    EXPECT_TRUE(ui_->find_by_text("Администрация") != nullptr);

    struct Case {
        const char* control;
        RoomViewEvent::Kind kind;
    };
    for (const auto& c : std::vector<Case>{{"room-edit-link", RoomViewEvent::Kind::OpenRoomSettings},
                                           {"packs", RoomViewEvent::Kind::OpenPacks},
                                           {"roles", RoomViewEvent::Kind::OpenAccess},
                                           {"invite-row", RoomViewEvent::Kind::OpenInvite}}) {
        SCOPED_TRACE(c.control);
        ASSERT_TRUE(ui_->wait_shown(c.control));
        // Comparing with the count before the click proves that one click sends exactly one event,
        // and that last_event() doesn't read the previous control's.
        const auto before = events_->count();
        ASSERT_TRUE(ui_->click(c.control));
        ASSERT_EQ(events_->count(), before + 1);
        EXPECT_EQ(last_event(), c.kind);
    }
    ASSERT_TRUE(ui_->click("member-" + QString::fromStdString(bob_.user_id)));
    EXPECT_EQ(last_event(), RoomViewEvent::Kind::OpenProfile);
}

TEST_F(SideColumnTest, AttachmentsTakeThePanelsPlaceAndTheColumnCloses) {
    open();
    ASSERT_TRUE(ui_->wait_shown("attachments"));
    ASSERT_TRUE(ui_->click("attachments"));
    ASSERT_TRUE(ui_->wait_shown("room-attachments"));
    // The attachments replace the information panel within the column; the two are not shown side
    // by side.
    EXPECT_FALSE(ui_->shown("room-info"));
    ASSERT_TRUE(ui_->wait_shown("attach-empty"));
    EXPECT_EQ(ui_->text("attach-empty"), "Фото и видео пока нет");
    ASSERT_TRUE(ui_->click("Файлы"));
    // Read without a wait, so the empty text has to change within the click itself.
    EXPECT_EQ(ui_->text("attach-empty"), "Файлов пока нет");

    ASSERT_TRUE(ui_->click("panel-back"));
    ASSERT_TRUE(ui_->wait_shown("room-info"));
    EXPECT_TRUE(prefs_->get().show_members) << "back leaves the column and the preference";

    // Unlike the back button, closing hides the whole column and stores that choice; the "info"
    // button then undoes both.
    ASSERT_TRUE(ui_->click("info-close"));
    ASSERT_TRUE(ui_->wait_gone("side-panel"));
    EXPECT_FALSE(prefs_->get().show_members);
    ASSERT_TRUE(ui_->click("info"));
    ASSERT_TRUE(ui_->wait_shown("room-info"));
    EXPECT_TRUE(prefs_->get().show_members);
}

// The member list follows the room while it is open: a member renamed and a member who joins show
// without opening the room again.
TEST_F(SideColumnTest, TheMemberListFollowsMemberEventsLive) {
    open();
    ASSERT_TRUE(ui_->wait_shown("room-info"));
    const QString bob_row = "member-" + QString::fromStdString(bob_.user_id);
    ASSERT_TRUE(ui_->wait_shown(bob_row));
    // The row is looked up on each poll because its item may be recreated when the list changes.
    // The text is searched inside the row only, as the same name could also be drawn elsewhere in
    // the room view.
    auto row_shows = [&](const char* name) {
        QQuickItem* row = ui_->find(bob_row);
        return row && ui_->find_by_text(QString::fromUtf8(name), row) != nullptr;
    };
    // The second rename shows that updates keep coming after the first one was handled.
    for (const char* name : {"Лена Смирнова", "Лена Новикова"}) {
        call("PUT", "/_matrix/client/v3/profile/" + encode_segment(bob_.user_id) + "/displayname",
             json{{"displayname", name}}, bob_.access_token);
        ASSERT_TRUE(wait_until([&] { return row_shows(name); }, kWaitMs)) << name;
    }
    EXPECT_FALSE(row_shows("Лена Смирнова")) << "the old name is gone";

    const auto carol = server_.register_user("carol", kPassword);
    call("POST", "/_matrix/client/v3/rooms/" + encode_segment(room_) + "/invite", json{{"user_id", carol.user_id}},
         bob_.access_token);
    call("POST", "/_matrix/client/v3/join/" + encode_segment(room_), json::object(), carol.access_token);
    ASSERT_TRUE(ui_->wait_shown("member-" + QString::fromStdString(carol.user_id)));
    // Alice, bob and carol: the invite followed by the join leaves one entry for carol, not two.
    EXPECT_EQ(view_->members().size(), 3u);
}

}  // namespace
