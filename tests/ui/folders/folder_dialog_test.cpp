// The folder dialog drawn offscreen over the real folder store: alice is signed in against
// tools/homeserver, and what a save does is read back from the store and from the server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/signed_in_test.h"
#include "support/temp_dir.h"
#include "support/view_harness.h"
#include "ui/folders/chat_folders.h"
#include "ui/folders/folder_dialog.h"

using kivo::folders::ChatFolder;
using kivo::ui::chat_folders::ChatFolders;
using kivo::ui::chat_folders::FolderDialog;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Drives the folder dialog through real clicks and key presses and checks what it shows, what it
// reports when it ends and what it changes in the store. The fixture signs in, opens a store with
// two folders, and puts one dialog at a time on screen; a signal spy made anew for each dialog
// collects its finished events. Saves go through the store, so results are read from its document,
// and in one test from the server through the second session. The environment set here must be in
// place before sign-in, so it is set during static initialization, and the folder lives until the
// process exits.
const bool kPrivateKeys = [] {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

// The expected wording is spelled out here, so a change to the dialog's texts has to be made here
// too. This hint belongs to creating without a room and to renaming.
constexpr auto kHintAdd = "Добавляйте чаты через контекстное меню. Папка будет доступна на ваших устройствах Kivo.";
constexpr auto kHintRoom = "Этот чат сразу появится в папке. Папка будет доступна на ваших устройствах Kivo.";
constexpr auto kHintDelete =
    "Папка будет удалена на ваших устройствах Kivo. Чаты останутся в списке, вы не выйдете из комнат.";
constexpr auto kTooLong = "Название должно быть не длиннее 64 символов";
constexpr auto kTaken = "Папка с таким названием уже есть";

QString repeat(const QString& piece, int times) {
    QString out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// Every test starts with the folders "Работа" and "Дом" in that order, the second holding one
// room. Their edits may still be on their way to the server when the test body begins.
class FolderDialogTest : public kivo::test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        store_ = std::make_unique<ChatFolders>(rt(), client_, dir_.path(), alice_,
                                               kivo::ui::chat_folders::ChatFoldersOptions{.periodic = 1h});
        // The sync started at construction has to end first, so the two folders are added to a
        // settled document.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store_->syncing(); }, 15000));
        work_ = *store_->create_folder("Работа");
        home_ = *store_->create_folder("Дом", "!home:localhost");
    }
    // The order runs from user to used: the view shows the dialog, the dialog works on the store,
    // and the store uses the client that the base class set up. Left to the destructors, these
    // members would outlive the base class's TearDown.
    void TearDown() override {
        ui_.reset();
        dialog_.reset();
        store_.reset();
        SignedInTest::TearDown();
    }
    // Shows `dialog` as the main view would: over the whole window.
    void show(FolderDialog* dialog) {
        // Takes ownership of the raw pointer, which replaces the dialog of an earlier call.
        dialog_.reset(dialog);
        // Connected before the view loads, so no event is missed. A new spy also means that
        // events() starts empty for each dialog shown.
        spy_ = std::make_unique<QSignalSpy>(dialog, &FolderDialog::finished);
        ui_ = std::make_unique<kivo::test::ViewHarness>();
        ASSERT_TRUE(ui_->load(QUrl("qrc:/Kivo/Ui/Folders/FolderDialog.qml"), {{"view", QVariant::fromValue(dialog)}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
    }
    // One entry per finished signal. An empty string stands for no folder to select, and it comes
    // from a cancelled dialog as well as from a save without a room.
    std::vector<QString> events() const {
        std::vector<QString> out;
        for (const auto& args : *spy_) out.push_back(args.at(0).toString());
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& f : store_->document().folders) out.push_back(f.name);
        return out;
    }
    // Gives null for an unknown id. The pointer leads into the folder list and is no copy, so look
    // the folder up again after an edit or a sync.
    const ChatFolder* folder(const std::string& id) const {
        for (const auto& f : store_->document().folders) {
            if (f.id == id) return &f;
        }
        return nullptr;
    }
    // Selects and deletes the old text first, so a prefilled name is replaced and "" leaves the
    // field empty. A failed click ends only this helper, not the calling test.
    void type_name(const QString& text) {
        ASSERT_TRUE(ui_->click("folder-input"));
        ui_->key(Qt::Key_A, Qt::ControlModifier);
        ui_->key(Qt::Key_Backspace);
        ui_->type(text);
    }

    std::unique_ptr<ChatFolders> store_;
    std::unique_ptr<FolderDialog> dialog_;
    std::unique_ptr<QSignalSpy> spy_;
    std::unique_ptr<kivo::test::ViewHarness> ui_;
    std::string work_;
    std::string home_;
};

TEST_F(FolderDialogTest, TextsFollowTheMode) {
    struct Case {
        const char* what;
        std::function<FolderDialog*(ChatFolders&)> make;
        const char* title;
        const char* save;
        const char* hint;
        bool input;
        QString prefill;
    };
    // A lambda cannot capture a member by value directly, so the id is copied to a local first.
    const std::string work = work_;
    const std::vector<Case> cases = {
        {"create", [](ChatFolders& s) { return FolderDialog::create(s, std::nullopt); }, "Новая папка", "Создать папку",
         kHintAdd, true, ""},
        {"create with a room", [](ChatFolders& s) { return FolderDialog::create(s, "!r:localhost"); }, "Новая папка",
         "Создать папку", kHintRoom, true, ""},
        {"rename", [work](ChatFolders& s) { return FolderDialog::rename(s, work); }, "Переименовать папку", "Сохранить",
         kHintAdd, true, "Работа"},
        {"rename of a folder gone meanwhile", [](ChatFolders& s) { return FolderDialog::rename(s, "gone"); },
         "Переименовать папку", "Сохранить", kHintAdd, true, ""},
        {"delete", [work](ChatFolders& s) { return FolderDialog::remove(s, work, "<b>Работа</b>"); }, "Удалить папку?",
         "Удалить папку", kHintDelete, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        show(c.make(*store_));
        EXPECT_EQ(ui_->text("folder-title"), c.title);
        EXPECT_EQ(ui_->text("folder-hint"), c.hint);
        // The search starts at the save button, so the same words elsewhere in the dialog do not
        // count.
        EXPECT_NE(ui_->find_by_text(c.save, ui_->find("folder-save")), nullptr);
        EXPECT_EQ(ui_->shown("folder-input"), c.input);
        EXPECT_EQ(ui_->shown("folder-name"), !c.input);
        if (c.input) {
            EXPECT_EQ(ui_->text("folder-input"), c.prefill);
            EXPECT_EQ(ui_->focused_name(), "folder-input") << "the user can type at once";
        } else {
            // The store's folder is called plain "Работа", so this also shows that the dialog
            // displays the name it was given.
            EXPECT_EQ(ui_->text("folder-name"), "<b>Работа</b>") << "a name is plain text";
        }
    }
}

TEST_F(FolderDialogTest, TheNameIsCheckedWhileTyping) {
    struct Case {
        QString typed;
        QString message;
        bool ok;
    };
    // Blank names block saving without a message. 64 letters "ж" take 128 bytes in UTF-8 and still
    // pass, so the limit counts characters. " ДОМ " clashes with "Дом" because spaces at the ends
    // and letter case are ignored.
    const std::vector<Case> cases = {
        {"", "", false},
        {"   ", "", false},
        {"  Спорт  ", "", true},
        {repeat("ж", 64), "", true},
        {repeat("ж", 65), kTooLong, false},
        {"работа", kTaken, false},
        {" ДОМ ", kTaken, false},
    };
    show(FolderDialog::create(*store_, std::nullopt));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        type_name(c.typed);
        // The dialog keeps the text as typed, spaces included; trimming shows only in the saved
        // name.
        EXPECT_EQ(dialog_->name(), c.typed);
        EXPECT_EQ(ui_->shown("folder-message"), !c.message.isEmpty());
        if (!c.message.isEmpty()) EXPECT_EQ(ui_->text("folder-message"), c.message);
        EXPECT_DOUBLE_EQ(ui_->find("folder-save")->opacity(), c.ok ? 1.0 : 0.5);
        // A refused name is never saved, by the button or by Enter.
        const auto before = names();
        // Accepted names are not submitted here, since saving would end the dialog that the
        // remaining cases share.
        if (!c.ok) {
            ui_->click("folder-save");
            ui_->key(Qt::Key_Return);
            EXPECT_EQ(names(), before);
            EXPECT_TRUE(events().empty());
        }
    }
    // A name made elsewhere can be that long: the length is what is shown.
    const QString long_name = repeat("я", 65);
    // apply_edit takes the edit without the name check that create_folder makes, which is how a
    // 65-letter name gets in. Typing it again is then both too long and taken, and the length
    // message wins.
    store_->apply_edit(kivo::folders::Edit{kivo::folders::Edit::Create{{"long", long_name.toStdString(), {}, {}}}});
    type_name(long_name);
    EXPECT_EQ(ui_->text("folder-message"), kTooLong);
}

TEST_F(FolderDialogTest, CreatingFromARoomShowsTheNewFolderAndReachesTheServer) {
    show(FolderDialog::create(*store_, "!r:localhost"));
    type_name("  Спорт  ");
    ui_->key(Qt::Key_Return);
    ASSERT_EQ(events().size(), 1u);
    // With a room given, the event carries the new folder's id, so the caller can select its tab.
    const std::string id = events()[0].toStdString();
    const ChatFolder* made = folder(id);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name, "Спорт");
    EXPECT_EQ(made->room_ids, std::set<std::string>{"!r:localhost"});

    // The other session reads it from the account data once the store has synced.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store_->pending().empty() && !store_->syncing(); }, 15000));
    auto on_server = server_.request(
        "GET", "/_matrix/client/v3/user/" + kivo::test::encode_segment(alice_) + "/account_data/chat.kivo.folders",
        nullptr, alice2_.access_token);
    ASSERT_EQ(on_server.status, 200);
    // New folders go to the end of the list, so the last entry is the one just made.
    EXPECT_EQ(on_server.body["folders"].back()["id"], id);
    EXPECT_EQ(on_server.body["folders"].back()["roomIDs"], json::array({"!r:localhost"}));

    // Without a room the event carries no folder: the tab selection stays.
    show(FolderDialog::create(*store_, std::nullopt));
    type_name("Учёба");
    ui_->click("folder-save");
    EXPECT_EQ(events(), std::vector<QString>{""});
    EXPECT_EQ(names().back(), "Учёба");
}

TEST_F(FolderDialogTest, RenameAcceptsTheOwnNameInAnyCase) {
    show(FolderDialog::rename(*store_, work_));
    // The prefilled name matches the folder being renamed, which must not count as taken.
    EXPECT_DOUBLE_EQ(ui_->find("folder-save")->opacity(), 1.0) << "available at once";
    type_name("дом");
    EXPECT_EQ(ui_->text("folder-message"), kTaken);
    ui_->key(Qt::Key_Return);
    EXPECT_TRUE(events().empty());
    type_name("работа");
    EXPECT_FALSE(ui_->shown("folder-message"));
    ui_->click("folder-save");
    EXPECT_EQ(events(), std::vector<QString>{""});
    // A change of letter case alone is still a real rename and is stored.
    EXPECT_EQ(folder(work_)->name, "работа");
}

TEST_F(FolderDialogTest, ClosingNeverSaves) {
    struct Case {
        const char* what;
        std::function<void(kivo::test::ViewHarness&)> close;
    };
    const std::vector<Case> cases = {
        {"escape in the input", [](kivo::test::ViewHarness& ui) { ui.key(Qt::Key_Escape); }},
        {"close button", [](kivo::test::ViewHarness& ui) { ui.click("folder-close"); }},
        {"cancel button", [](kivo::test::ViewHarness& ui) { ui.click("folder-cancel"); }},
        {"outside the card",
         [](kivo::test::ViewHarness& ui) {
             ui.click_at({20, 20});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        show(FolderDialog::rename(*store_, work_));
        const auto queued = store_->pending().size();
        // Typed so that there is an unsaved, acceptable name that a wrong save would store.
        type_name("Другое");
        // A press on the card's empty space does not close it.
        const auto* card = ui_->find("folder-card");
        // The point is worked out in the card's own coordinates and then mapped to the window. For
        // a card of 400 by 300 it is (370, 150), close to the right edge at half height.
        ui_->click_at(card->mapToScene({card->width() - 30, card->height() / 2}).toPoint());
        EXPECT_TRUE(events().empty());
        c.close(*ui_);
        // A successful rename reports the same single "", so the event alone proves nothing; the
        // name and the queue are compared too.
        EXPECT_EQ(events(), std::vector<QString>{""});
        EXPECT_EQ(folder(work_)->name, "Работа");
        EXPECT_EQ(store_->pending().size(), queued);
    }
}

// Escape comes first because the folder has to survive it to be deleted by the second dialog. No
// click comes before either key, so the dialog must have keyboard focus as soon as it is shown.
TEST_F(FolderDialogTest, DeleteTakesEnterAtOnceAndEscapeKeepsTheFolder) {
    show(FolderDialog::remove(*store_, home_, "Дом"));
    ui_->key(Qt::Key_Escape);
    EXPECT_EQ(events(), std::vector<QString>{""});
    EXPECT_NE(folder(home_), nullptr);

    show(FolderDialog::remove(*store_, home_, "Дом"));
    ui_->key(Qt::Key_Return);
    EXPECT_EQ(events(), std::vector<QString>{""});
    EXPECT_EQ(folder(home_), nullptr);
    EXPECT_EQ(names(), std::vector<std::string>{"Работа"});
}

TEST_F(FolderDialogTest, Screenshots) {
    show(FolderDialog::create(*store_, std::nullopt));
    // This name already exists, so the picture includes the message under the input.
    type_name("Работа");
    ui_->shoot("folder-dialog-taken");
    // The deletion is only displayed, never confirmed, so the rename dialog below still finds the
    // folder and its name.
    show(FolderDialog::remove(*store_, work_, "Работа"));
    ui_->shoot("folder-dialog-delete");
    show(FolderDialog::rename(*store_, work_));
    ui_->shoot("folder-dialog-rename");
}

}  // namespace
