// The room edit dialog against tools/homeserver: alice (our client) edits bob's room; what the
// room holds afterwards is read back over plain HTTP, and the dialog is drawn offscreen.
#include "ui/roomsettings/room_edit_view.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include <fstream>

#include "backend/signed_in_test.h"
#include "backend/timeline.h"
#include "support/qt_wait.h"
#include "support/test_image.h"
#include "support/view_harness.h"

using kivo::test::encode_segment;
using kivo::test::wait_until;
using kivo::ui::roomsettings::RoomEditView;
using json = nlohmann::ordered_json;
using State = RoomEditView::State;

namespace {

constexpr int kWaitMs = 60000;

// A test makes a room with make_room(), opens the edit model with open() and, where the drawn
// dialog matters, calls show(). Results are read back with bob's token through state(), so they
// show what the server holds and not what our client believes.
class RoomEditTest : public kivo::test::SignedInTest {
protected:
    // bob's room where alice holds `alice_level`; `events` overrides the levels of state events.
    void make_room(const json& create_extra, int alice_level, json events = json::object()) {
        // Bob stays at 100 beside alice's level, so he can still administer the room. With
        // `events` empty no event type has a level of its own and the room's general level for
        // state events decides; alice's 50 is enough for name and topic in the first test.
        json body{{"invite", json::array({alice_})},
                  {"power_level_content_override",
                   json{{"users", json{{bob_.user_id, 100}, {alice_, alice_level}}}, {"events", events}}}};
        // Merges by top-level key: a key that is also in create_extra replaces the one set above
        // as a whole.
        body.update(create_extra);
        room_ = call("POST", "/_matrix/client/v3/createRoom", body, bob_.access_token)["room_id"].get<std::string>();
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room_), json::object(), alice2_.access_token);
        auto client = client_;
        const auto room_id = room_;
        // Being found is not enough: client_ may first see the room as an invitation, and the
        // dialog treats a room that is not joined as unavailable.
        ASSERT_TRUE(wait_until(
            [&] {
                return run([client, room_id]() -> QCoro::Task<bool> {
                    auto room = kivo::backend::find_room(*client, room_id);
                    co_return room.has_value() && (*room)->state() == mx::RoomState::Joined;
                });
            },
            kWaitMs));
        // Dereferenced without a check because the wait above has just seen the lookup succeed.
        room_handle_ = *run([client, room_id]() -> QCoro::Task<kivo::Result<std::shared_ptr<mx::Room>>> {
            co_return kivo::backend::find_room(*client, room_id);
        });
    }
    // Each object goes before the one it uses: the scene, the view behind it, the room handle the
    // view's operations were built on, and then the client in the base class.
    void TearDown() override {
        ui_.reset();
        view_.reset();
        room_handle_.reset();
        SignedInTest::TearDown();
    }
    // The trailing slash stands before an empty state key, the key under which name, topic and
    // avatar are stored.
    std::string state_path(const std::string& type) {
        return "/_matrix/client/v3/rooms/" + encode_segment(room_) + "/state/" + type + "/";
    }
    // Any status but 200 gives a null value. contains() is false on it, but value() throws, so use
    // value() where the event must exist.
    json state(const std::string& type) {
        auto answer = server_.request("GET", state_path(type), nullptr, bob_.access_token);
        return answer.status == 200 ? answer.body : json();
    }
    // Tells the test server to refuse one PUT of this state type in this room. With a count of 1
    // the retry goes through, and other types are not touched.
    void fail_next(const std::string& type) {
        call("POST", "/_test/fail",
             json{{"method", "PUT"},
                  {"path_prefix", "/_matrix/client/v3/rooms/" + room_ + "/state/" + type},
                  {"count", 1},
                  {"status", 403},
                  {"errcode", "M_FORBIDDEN"},
                  {"error", "refused"}},
             "");
    }
    // `avatar` is the picture source the dialog starts with; empty means that the room has none.
    // The name in the entry is fixed, while the fields are filled from what the view loads from
    // the room.
    void open(QString avatar = {}) {
        ui_.reset();
        kivo::content::RoomEntry entry;
        entry.room_id = room_;
        entry.name = kivo::content::SharedString("Кухня");
        view_ = std::make_unique<RoomEditView>(kivo::ui::roomsettings::room_edit_ops(rt(), room_handle_), entry,
                                               std::move(avatar));
        // New for each view, so a count of 1 refers to the latest open().
        closed_ = std::make_unique<QSignalSpy>(view_.get(), &RoomEditView::closed);
        // Loading may end in Ready or in Unavailable; the caller checks which one.
        ASSERT_TRUE(wait_until([&] { return view_->state() != State::Loading; }, kWaitMs));
    }
    // Needs open() first: the dialog gets a bare pointer to the current view as its controller.
    void show() {
        ui_ = std::make_unique<kivo::test::ViewHarness>();
        ASSERT_TRUE(ui_->load(QUrl("qrc:/Kivo/Ui/RoomSettings/RoomEditDialog.qml"),
                              {{"controller", QVariant::fromValue(view_.get())}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
    }
    // Relies on save() setting saving() before it returns; otherwise the wait would end before the
    // save had begun. A refused save ends it too, so callers look at error() or closed_.
    void save_and_wait() {
        view_->save();
        ASSERT_TRUE(wait_until([&] { return !view_->saving(); }, kWaitMs));
    }
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        const auto path = dir_.path() / name;
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete when its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string room_;
    std::shared_ptr<mx::Room> room_handle_;
    std::unique_ptr<RoomEditView> view_;
    std::unique_ptr<QSignalSpy> closed_;
    std::unique_ptr<kivo::test::ViewHarness> ui_;
};

TEST_F(RoomEditTest, TypedNameAndTopicReachTheRoomAndCloseTheDialog) {
    make_room(json{{"name", "Кухня"}, {"topic", "Про еду"}}, 50);
    open();
    show();
    EXPECT_EQ(ui_->text("edit-name"), "Кухня");
    EXPECT_EQ(ui_->text("edit-topic"), "Про еду");
    EXPECT_EQ(ui_->focused_name(), "edit-name") << "the name takes the keyboard when it may be changed";
    EXPECT_FALSE(ui_->shown("edit-rights"));
    EXPECT_FALSE(view_->can_save()) << "nothing edited yet";

    // Puts the caret at the end, so that the typed text extends the name; in the description
    // Ctrl+A selects the old text and typing replaces it.
    ui_->key(Qt::Key_End);
    ui_->type(" и чай");
    ASSERT_TRUE(ui_->click("edit-topic"));
    ui_->key(Qt::Key_A, Qt::ControlModifier);
    ui_->type("  Только чай  ");
    EXPECT_TRUE(view_->can_save());
    ASSERT_TRUE(ui_->click("edit-save"));
    // The dialog closes after a successful save, so once the signal is in, the server's state can
    // be read without a further wait.
    ASSERT_TRUE(wait_until([&] { return closed_->count() == 1; }, kWaitMs));
    EXPECT_EQ(state("m.room.name").value("name", ""), "Кухня и чай");
    EXPECT_EQ(state("m.room.topic").value("topic", ""), "Только чай") << "the description is sent trimmed";
}

// Both sides are compared trimmed: the stored "  Кухня " and the typed "Кухня" are equal. An
// emptied name differs from it and counts as an edit.
TEST_F(RoomEditTest, WhatCountsAsAnEdit) {
    make_room(json{{"name", "  Кухня "}, {"topic", "Про еду"}}, 100);
    open();
    ASSERT_EQ(view_->state(), State::Ready);
    struct Case {
        const char* what;
        QString name;
        QString topic;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"spaces around the stored name are no edit", "  Кухня ", "Про еду", false},
        {"the name as shown, trimmed", "Кухня", "Про еду", false},
        {"spaces around the description", "Кухня", "\n Про еду  ", false},
        {"a new name", "Столовая", "Про еду", true},
        {"a cleared name", "", "Про еду", true},
        {"a new description", "Кухня", "Про чай", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both fields are set in each round, so no case inherits an edit from the one before.
        view_->set_name(c.name);
        view_->set_topic(c.topic);
        EXPECT_EQ(view_->has_changes(), c.changed);
        // Equal to has_changes() here because alice has all rights and the texts are short; either
        // of those could forbid saving an edit.
        EXPECT_EQ(view_->can_save(), c.changed);
    }
}

TEST_F(RoomEditTest, TheDescriptionLimitCountsCharacters) {
    make_room(json{{"name", "Кухня"}}, 100);
    open();
    struct Case {
        int length;
        QString counter;
        bool too_long;
    };
    // Cyrillic letters take two bytes each: the limit is on characters.
    for (const auto& c : std::vector<Case>{
             {800, "", false}, {801, "801/1000", false}, {1000, "1000/1000", false}, {1001, "1001/1000", true}}) {
        SCOPED_TRACE(c.length);
        // A count in bytes would fail at the first case: 800 of these letters are 1600 bytes. The
        // counter stays hidden up to 800, shows from 801, and 1000 is the last length that can be
        // saved.
        view_->set_topic(QString(c.length, QChar(0x0436)));
        EXPECT_EQ(view_->counter(), c.counter);
        EXPECT_EQ(view_->topic_too_long(), c.too_long);
        EXPECT_EQ(view_->can_save(), !c.too_long);
    }
}

TEST_F(RoomEditTest, APartialFailureKeepsTheDialogAndARetrySendsOnlyWhatFailed) {
    make_room(json{{"name", "Кухня"}, {"topic", "Про еду"}}, 100);
    open();
    view_->set_name("Столовая");
    view_->set_topic("Про чай");
    // Both fields are edited but one request is refused, so name and description must be sent and
    // judged separately.
    fail_next("m.room.name");
    save_and_wait();
    EXPECT_EQ(closed_->count(), 0);
    // The error lists just the parts that failed; the server's reason after the dash is not
    // compared.
    EXPECT_TRUE(view_->error().startsWith("Не удалось сохранить: название — ")) << view_->error().toStdString();
    EXPECT_FALSE(view_->error().contains("описание"));
    EXPECT_EQ(state("m.room.topic").value("topic", ""), "Про чай");

    // The description the room took is the baseline now: the retry sends the name alone.
    call("POST", "/_test/record", json{{"path_prefix", "/_matrix/client/v3/rooms/"}}, "");
    // Recording was switched on after the first save, so its requests are not in the list read
    // below.
    save_and_wait();
    EXPECT_EQ(closed_->count(), 1);
    EXPECT_EQ(view_->error(), "");
    const auto recorded = call("GET", "/_test/recorded", nullptr, "")["requests"];
    std::vector<std::string> puts;
    for (const auto& r : recorded)
        if (r["method"] == "PUT") puts.push_back(r["path"].get<std::string>());
    // Fatal, because the next line reads puts[0]. One PUT in total proves that the description was
    // not sent again.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].find("m.room.name"), std::string::npos);
    EXPECT_EQ(state("m.room.name").value("name", ""), "Столовая");
}

TEST_F(RoomEditTest, RightsDecideWhatMayBeEdited) {
    struct Case {
        const char* what;
        int level;
        json events;
        bool name, topic, avatar;
        const char* notice;
    };
    // A right needs a level at or above that of the event type: 50 against 100 locks the name,
    // while 50 against 50 still allows topic and avatar.
    const std::vector<Case> cases = {
        {"all rights", 100, json::object(), true, true, true, ""},
        {"the name is the admins'", 50, json{{"m.room.name", 100}, {"m.room.topic", 50}, {"m.room.avatar", 50}}, false,
         true, true, "Часть настроек недоступна: не хватает прав в этой комнате."},
        {"no right at all", 0, json{{"m.room.name", 50}, {"m.room.topic", 50}, {"m.room.avatar", 50}}, false, false,
         false, "Ваша роль в этой комнате не позволяет менять её оформление."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a room of its own, since the levels are fixed when it is created.
        make_room(json{{"name", "Кухня"}}, c.level, c.events);
        open();
        ASSERT_EQ(view_->state(), State::Ready);
        EXPECT_EQ(view_->can_name(), c.name);
        EXPECT_EQ(view_->can_topic(), c.topic);
        EXPECT_EQ(view_->can_avatar(), c.avatar);
        EXPECT_EQ(view_->rights_notice(), c.notice);
        show();
        // Wrapped in a string so that the text is compared; two char pointers would be compared by
        // address.
        EXPECT_EQ(ui_->shown("edit-rights"), std::string(c.notice) != "");
        // A locked name stays readable in its field, whereas the button for picking a picture is
        // disabled.
        EXPECT_EQ(ui_->find("edit-name")->property("readOnly").toBool(), !c.name);
        EXPECT_EQ(ui_->find("edit-avatar-pick")->isEnabled(), c.avatar);
    }
}

TEST_F(RoomEditTest, AForbiddenSaveShowsTheServersRefusal) {
    make_room(json{{"name", "Кухня"}}, 100);
    open();
    show();
    view_->set_topic("Новое");
    fail_next("m.room.topic");
    ASSERT_TRUE(ui_->click("edit-save"));
    // A refusal sends no closed signal, so the end of saving is what to wait for.
    ASSERT_TRUE(wait_until([&] { return !view_->saving(); }, kWaitMs));
    EXPECT_TRUE(ui_->text("edit-error").startsWith("Не удалось сохранить: описание — "));
    EXPECT_EQ(closed_->count(), 0);
    EXPECT_TRUE(ui_->shown("edit-save")) << "the edits stay for another try";
}

TEST_F(RoomEditTest, APictureIsCheckedAndARoomPictureRemoved) {
    make_room(json{{"name", "Кухня"}}, 100);
    open();
    // A file that is no image changes nothing.
    view_->read_avatar(write("notes.png", "not an image at all"));
    // The picture is read in the background, so its outcome has to be waited for. The ".png" in
    // the name does not help: the content is what is checked.
    ASSERT_TRUE(wait_until([&] { return view_->error() != ""; }, kWaitMs));
    EXPECT_EQ(view_->error(), "Не удалось прочитать изображение");
    EXPECT_FALSE(view_->has_changes());

    view_->read_avatar(write("cat.png", image_bytes(40, 30, QColor(0, 128, 128, 120))));
    ASSERT_TRUE(wait_until([&] { return view_->has_changes(); }, kWaitMs));
    EXPECT_EQ(view_->error(), "") << "a good picture clears the error";
    EXPECT_TRUE(view_->show_remove());
    // The new picture is previewed from a local file, before anything is saved to the room.
    EXPECT_TRUE(view_->avatar_source().startsWith("file:"));
    view_->remove_avatar();
    EXPECT_FALSE(view_->has_changes()) << "removing a new picture of a room without one is no change";
    EXPECT_FALSE(view_->show_restore());

    // A room picture that never drew (a failed fetch) can still be removed.
    open(QStringLiteral("image://kivo-media/avatar/broken"));
    // The view goes by having a source, not by whether it could be drawn, so the removal is
    // offered.
    EXPECT_TRUE(view_->show_remove());
    view_->remove_avatar();
    // Removing the room's own picture is an edit that can be taken back, unlike dropping a picture
    // that was just picked.
    EXPECT_TRUE(view_->show_restore());
    EXPECT_EQ(view_->avatar_source(), "");
    view_->restore_avatar();
    EXPECT_FALSE(view_->has_changes());
    // Removed again because restoring above had undone the edit, and without one there would be
    // nothing to save.
    view_->remove_avatar();
    save_and_wait();
    EXPECT_EQ(closed_->count(), 1);
    EXPECT_FALSE(state("m.room.avatar").contains("url"));
}

TEST_F(RoomEditTest, ANewPictureIsReencodedAndBecomesTheRoomPicture) {
    // A picture with transparency stays PNG; an opaque one goes as JPEG; both keep their size.
    struct Case {
        const char* file;
        const char* format;
        // The alpha decides the format sent: 128 is half transparent and must stay PNG, while the
        // second colour is opaque by default and may become JPEG.
        QColor colour;
        const char* mime;
    };
    const Case cases[] = {
        {"sea.png", "png", QColor(0, 90, 160, 128), "image/png"},
        {"sun.jpg", "jpeg", QColor(250, 200, 0), "image/jpeg"},
    };
    // One room for both cases, so the second picture has to replace the first; the content type
    // then tells which of them is stored.
    make_room(json{{"name", "Кухня"}}, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        open();
        // A format with an alpha channel, as otherwise the transparency of the first colour would
        // be lost before the file is written.
        QImage source(48, 32, QImage::Format_ARGB32);
        source.fill(c.colour);
        const auto path = dir_.path() / c.file;
        ASSERT_TRUE(source.save(QString::fromStdString(path.string()), c.format));
        view_->read_avatar(path);
        ASSERT_TRUE(wait_until([&] { return view_->has_changes(); }, kWaitMs));
        save_and_wait();
        EXPECT_EQ(view_->error(), "");
        EXPECT_EQ(closed_->count(), 1);

        const auto url = state("m.room.avatar").value("url", "");
        ASSERT_TRUE(url.starts_with("mxc://")) << url;
        const auto answer = server_.request_raw("GET", "/_matrix/client/v1/media/download/" + url.substr(6), {}, "",
                                                bob_.access_token);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.headers.at("content-type"), c.mime);
        const QImage stored = QImage::fromData(answer.raw);
        EXPECT_EQ(stored.size(), QSize(48, 32));
    }
}

TEST_F(RoomEditTest, ARoomNotJoinedIsUnavailable) {
    make_room(json{{"name", "Кухня"}}, 100);
    call("POST", "/_matrix/client/v3/rooms/" + encode_segment(room_) + "/leave", json::object(), alice2_.access_token);
    // The leave was sent with the other session's token, so the handle learns of it by sync.
    // Opened earlier, the view could still find the room joined.
    ASSERT_TRUE(wait_until([&] { return room_handle_->state() != mx::RoomState::Joined; }, kWaitMs));
    open();
    EXPECT_EQ(view_->state(), State::Unavailable);
    show();
    EXPECT_TRUE(ui_->text("room-edit-notice").startsWith("Комната недоступна"));
    EXPECT_FALSE(ui_->shown("edit-save"));
    EXPECT_FALSE(ui_->shown("edit-cancel"));
    EXPECT_TRUE(ui_->shown("room-edit-close"));
    // Called directly, past the hidden button: save() must itself refuse to start when the room is
    // unavailable.
    view_->save();
    EXPECT_FALSE(view_->saving());
}

TEST_F(RoomEditTest, KeyboardAndPointerClose) {
    make_room(json{{"name", "Кухня"}}, 100);
    struct Case {
        const char* what;
        std::function<void(kivo::test::ViewHarness&)> act;
    };
    const std::vector<Case> cases = {
        {"Escape", [](kivo::test::ViewHarness& ui) { ui.key(Qt::Key_Escape); }},
        {"the close button", [](kivo::test::ViewHarness& ui) { ui.click("room-edit-close"); }},
        {"Отмена", [](kivo::test::ViewHarness& ui) { ui.click("edit-cancel"); }},
        {"a press on the scrim",
         [](kivo::test::ViewHarness& ui) {
             // A point near the corner of the window, outside the dialog itself.
             ui.click_at({10, 10});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        show();
        c.act(*ui_);
        // Read without a wait: closing with nothing edited sends no request, and the signal must
        // come exactly once.
        EXPECT_EQ(closed_->count(), 1);
    }
    // Enter in the name saves only an edit.
    open();
    show();
    // The keys below go to whatever has the focus, so the name must hold it.
    ASSERT_EQ(ui_->focused_name(), "edit-name");
    ui_->key(Qt::Key_Return);
    // Read right after the key press, which works because save() would have set the flag by then.
    EXPECT_FALSE(view_->saving());
    // With no click or End before it, the letter must land after the text, so the caret starts at
    // the end of the name.
    ui_->type("!");
    ui_->key(Qt::Key_Return);
    ASSERT_TRUE(wait_until([&] { return closed_->count() == 1; }, kWaitMs));
    EXPECT_EQ(state("m.room.name").value("name", ""), "Кухня!");
}

}  // namespace
