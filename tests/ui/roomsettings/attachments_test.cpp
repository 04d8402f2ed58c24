// The attachments panel against tools/homeserver: bob posts media in a room alice is in; alice's
// panel lists it by kind, pages back, saves files into a Downloads folder of the test's own and
// opens videos only when their bytes are a video.
#include "ui/roomsettings/attachments_panel.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "backend/signed_in_test.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/view_harness.h"

using kivo::test::encode_segment;
using kivo::test::wait_until;
using kivo::ui::roomsettings::AttachmentsPanel;
using json = nlohmann::ordered_json;
using Footer = AttachmentsPanel::Footer;
using Kind = AttachmentsPanel::Kind;

namespace {

// Upper bound for waits on the test server, on sync and on downloads; each wait checks a
// condition, so a normal run does not spend this time.
constexpr int kWaitMs = 60000;
// The length is passed because the data starts with zero bytes: built from the pointer alone, the
// array would end at the first of them and be empty. 4 bytes plus the 20 of the text make 24. The
// literal is split because a hex escape takes in all hex digits after it, and the "f" of "ftyp"
// would become part of "\x18".
const QByteArray kMp4(
    "\x00\x00\x00\x18"
    "ftypmp42 video bytes",
    24);
// Plain text that the video test posts under a video type, so that the declared type and the bytes
// disagree.
const QByteArray kScript("#!/bin/sh\nrm -rf ~\n");

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a comparison with expected content fails rather than the helper itself.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Looks at one level and returns bare names; the set makes the result independent of directory
// order. The iterator throws when the folder does not exist, so call this once something has
// created it.
std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A test posts its messages as bob first, then calls open() and load_all(), and from there talks
// to panel_ alone. Downloads and opened videos stay in temporary folders, and what would go to the
// system's viewer lands in opened_.
class AttachmentsTest : public kivo::test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // A fatal assertion in the base SetUp leaves just that function. Without this check the
        // code below would go on with tokens and a client that may not be set.
        if (HasFatalFailure()) return;
        room_ = call("POST", "/_matrix/client/v3/createRoom", json{{"invite", json::array({alice_})}},
                     bob_.access_token)["room_id"]
                    .get<std::string>();
        call("POST", "/_matrix/client/v3/join/" + encode_segment(room_), json::object(), alice2_.access_token);
        // Copies for the coroutine below, which then holds the client and the room id itself and
        // not a pointer to the fixture.
        auto client = client_;
        const auto room_id = room_;
        // The room was made and joined over plain HTTP, so client_ has to hear of it by sync. The
        // attachment operations in open() are built on client_ and this room id.
        ASSERT_TRUE(wait_until(
            [&] {
                return run([client, room_id]() -> QCoro::Task<bool> {
                    co_return kivo::backend::find_room(*client, room_id).has_value();
                });
            },
            kWaitMs));
    }
    // Taken down from the outside in: the QML scene holds a bare pointer to the panel, and the
    // panel's operations were built from the runtime and client that the base class tears down.
    void TearDown() override {
        ui_.reset();
        panel_.reset();
        SignedInTest::TearDown();
    }
    // Returns the content address that the messages put in "url". `type` is the type declared for
    // the upload, which need not fit the bytes. The status check is not fatal because gtest's
    // fatal assertions need a function returning void.
    std::string upload(const QByteArray& bytes, const std::string& type) {
        const auto answer = server_.request_raw("POST", "/_matrix/media/v3/upload?filename=x", bytes, type,
                                                bob_.access_token);
        EXPECT_EQ(answer.status, 200);
        return json::parse(answer.raw.toStdString())["content_uri"].get<std::string>();
    }
    void post(const std::string& type, const json& content) {
        // A Matrix send is idempotent per transaction id: a repeated id may give back the earlier
        // event in place of a new one. The static counter goes on across tests, giving "a1", "a2"
        // and so on.
        static int txn = 0;
        call("PUT",
             "/_matrix/client/v3/rooms/" + encode_segment(room_) + "/send/" + type + "/a" + std::to_string(++txn),
             content, bob_.access_token);
    }
    // `adjust` may wrap the real operations, for instance to make one fail. It runs before the
    // folders and open_path are set, so no adjustment can lead the panel out of the test's own
    // folders. A second call replaces the panel of the first.
    void open(std::function<void(kivo::ui::roomsettings::AttachmentsOps&)> adjust = {}) {
        auto ops = kivo::ui::roomsettings::room_attachments_ops(rt(), client_, room_);
        if (adjust) adjust(ops);
        // The folder is named here but not created. The saving test makes it to put a file there
        // beforehand; the unknown-kind test leaves it to the panel.
        ops.downloads = downloads_.path() / "Downloads";
        ops.media = media_.path() / "media";
        // Records the path and reports success, so no real player starts. An empty opened_
        // therefore means that nothing was handed to the system.
        ops.open_path = [this](const std::filesystem::path& p) -> kivo::Result<void> {
            opened_.push_back(p);
            return {};
        };
        panel_ = std::make_unique<AttachmentsPanel>(std::move(ops));
        // Made anew with each panel, so its count starts at zero after every open().
        saved_ = std::make_unique<QSignalSpy>(panel_.get(), &AttachmentsPanel::saved);
    }
    // Ends in whatever state follows Loading, Failed included, so callers check the footer
    // themselves. The assertion leaves this helper, not the test that called it.
    void wait_idle() {
        ASSERT_TRUE(wait_until([&] { return panel_->footer() != Footer::Loading; }, kWaitMs));
    }
    // Pages back until the start of the room.
    void load_all() {
        // The first page starts with the panel; until it is in, the footer does not tell whether
        // older ones exist.
        wait_idle();
        // Any other state ends the loop, so a failed page stops the paging instead of being asked
        // for again.
        while (panel_->footer() == Footer::More) {
            panel_->load_more();
            wait_idle();
        }
    }
    // One role of the rows of the selected kind, top to bottom. toString() turns flags into "true"
    // and "false" and a missing value into "", so all roles can be compared as text.
    std::vector<QString> column(int role) const {
        std::vector<QString> out;
        auto* model = panel_->entries();
        for (int i = 0; i < model->rowCount(); ++i) out.push_back(model->data(model->index(i), role).toString());
        return out;
    }
    std::string room_;
    TempDir downloads_, media_;
    std::vector<std::filesystem::path> opened_;
    std::unique_ptr<AttachmentsPanel> panel_;
    std::unique_ptr<QSignalSpy> saved_;
    std::unique_ptr<kivo::test::ViewHarness> ui_;
};

using Role = kivo::ui::roomsettings::AttachmentListModel::Role;

// Seven events go in, five of them media messages: the sticker and the text must not show up under
// any kind. They share one upload, as this test looks at the lists and not at the bytes.
TEST_F(AttachmentsTest, KindsListTheirMessagesNewestFirst) {
    const auto uri = upload("data", "application/octet-stream");
    post("m.room.message", {{"msgtype", "m.image"}, {"body", "a.png"}, {"url", uri}});
    post("m.room.message", {{"msgtype", "m.file"}, {"body", "report.pdf"}, {"url", uri}, {"info", {{"size", 1500}}}});
    post("m.sticker", {{"body", "кот"}, {"url", uri}, {"info", json::object()}});
    post("m.room.message", {{"msgtype", "m.text"}, {"body", "просто текст"}});
    post("m.room.message", {{"msgtype", "m.video"}, {"body", "clip.mp4"}, {"url", uri}});
    post("m.room.message", {{"msgtype", "m.audio"}, {"body", "voice"}, {"url", uri}});
    post("m.room.message", {{"msgtype", "m.file"}, {"body", "archive.tar.gz"}, {"url", uri}});
    open();
    load_all();
    // Five messages of the media timeline (a sticker is no room message). The newest may still be on
    // its way by sync when the pages have reached the start.
    ASSERT_TRUE(wait_until(
        [&] {
            // A row may be something other than a message, so the messages are counted by their
            // variant; the plain number of rows could reach 5 too early or pass it.
            std::size_t messages = 0;
            for (const auto& row : panel_->rows())
                messages += std::holds_alternative<kivo::content::TimelineEntry::Message>(row.kind) ? 1 : 0;
            return messages == 5;
        },
        kWaitMs));
    // No kind has been chosen yet: a new panel starts with photos and videos, here "a.png" and
    // "clip.mp4".
    ASSERT_EQ(panel_->entries()->rowCount(), 2);
    EXPECT_EQ(column(Role::IsVideo), (std::vector<QString>{"true", "false"})) << "the video is newer; no sticker";

    struct Case {
        Kind kind;
        std::vector<QString> names;
        std::vector<QString> badges;
    };
    // The columns are read right after set_kind() with no wait, so switching has to refill the
    // model before it returns. "voice" has no extension and falls back to "FILE"; "archive.tar.gz"
    // is badged by its last one.
    for (const auto& c : std::vector<Case>{{Kind::Files, {"archive.tar.gz", "report.pdf"}, {"GZ", "PDF"}},
                                           {Kind::Audio, {"voice"}, {"FILE"}}}) {
        panel_->set_kind(c.kind);
        EXPECT_EQ(column(Role::FileName), c.names);
        EXPECT_EQ(column(Role::Badge), c.badges);
    }
    // The loop above ended on Audio, so the files have to be selected again.
    panel_->set_kind(Kind::Files);
    ASSERT_EQ(column(Role::Details).size(), 2u);
    // Row 1 is "report.pdf", the older file and the one posted with a size: 1500 bytes read "1,5
    // КБ". What follows the sender is left unchecked.
    EXPECT_TRUE(column(Role::Details)[1].startsWith("1,5 КБ · bob · ")) << column(Role::Details)[1].toStdString();
    // None means that the list has entries and nothing older is left to ask for.
    EXPECT_EQ(panel_->footer(), Footer::None);
}

// The badge is the text after the last dot in upper case, cut to four characters: "jpeg2000" gives
// "JPEG". No dot, or nothing after it, gives "FILE". The Cyrillic case shows that letters are
// counted and upper-cased as characters, since "тхт" is six bytes in UTF-8.
TEST_F(AttachmentsTest, BadgesAndEmptyTexts) {
    struct Case {
        const char* name;
        const char* badge;
    };
    for (const auto& c : std::vector<Case>{{"report.pdf", "PDF"},
                                           {"archive.tar.gz", "GZ"},
                                           {"movie.jpeg2000", "JPEG"},
                                           {"README", "FILE"},
                                           {"ends.", "FILE"},
                                           {"photo.heic", "HEIC"},
                                           {"заметки.тхт", "ТХТ"}}) {
        EXPECT_EQ(kivo::ui::roomsettings::attachment_badge(c.name), c.badge) << c.name;
    }
    // Nothing was posted in this room, so paging ends in Empty. The text belongs to the selected
    // kind and changes with it, with no new request.
    open();
    load_all();
    EXPECT_EQ(panel_->footer(), Footer::Empty);
    EXPECT_EQ(panel_->empty_text(), "Фото и видео пока нет");
    panel_->set_kind(Kind::Files);
    EXPECT_EQ(panel_->empty_text(), "Файлов пока нет");
}

// A failure below the panel, of the first page or of the opening itself: the section says so (never
// loading forever, never the empty text), and its retry loads the room's files after all.
TEST_F(AttachmentsTest, AFailureShowsInTheFooterAndARetryLoadsTheFiles) {
    using Ops = kivo::ui::roomsettings::AttachmentsOps;
    struct Case {
        const char* what;
        // Wraps one operation so that its first call fails and later ones reach the real one. The
        // counter is shared because both the wrapper inside the panel and the test read it.
        std::function<void(Ops&, std::shared_ptr<int>)> fail_first;
        const char* retry;         // a failed page still offers the older ones
        bool opened;               // the timeline is there, only its page failed
        std::optional<int> calls;  // exactly, when paging may ask more often
    };
    const std::vector<Case> cases = {
        {"the first page",
         [](Ops& ops, std::shared_ptr<int> calls) {
             // The capture copies the real operation before the assignment replaces it; looked up
             // at call time, ops.page would be the wrapper calling itself.
             ops.page = [real = ops.page,
                         calls](std::shared_ptr<mx::Timeline> timeline) -> QCoro::Task<kivo::Result<bool>> {
                 if (++*calls == 1) co_return kivo::fail("сеть недоступна");
                 co_return co_await real(std::move(timeline));
             };
         },
         "Загрузить ещё", true, std::nullopt},
        {"the opening",
         [](Ops& ops, std::shared_ptr<int> calls) {
             // The same wrapping one step earlier: with no opened timeline there is nothing to
             // page. The exact count of 2 is the failed opening plus one retry, which also proves
             // that the load_more() in between asked for nothing.
             ops.open = [real = ops.open, calls]() -> QCoro::Task<kivo::Result<kivo::backend::OpenedTimeline>> {
                 if (++*calls == 1) co_return kivo::fail("комната недоступна");
                 co_return co_await real();
             };
         },
         "Повторить", false, 2},
    };
    const auto uri = upload("data", "application/octet-stream");
    post("m.room.message", {{"msgtype", "m.file"}, {"body", "report.pdf"}, {"url", uri}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The scene of the previous case still points at the panel that open() is about to
        // replace, so it has to go first.
        ui_.reset();
        auto calls = std::make_shared<int>(0);
        // Capturing by reference is enough here: open() runs the adjustment before it returns and
        // does not keep it.
        open([&](Ops& ops) { c.fail_first(ops, calls); });
        wait_idle();
        EXPECT_EQ(panel_->footer(), Footer::Failed);
        if (!c.opened) {
            panel_->load_more();  // nothing to page yet: no request, the failure stays
            EXPECT_EQ(panel_->footer(), Footer::Failed);
        }

        ui_ = std::make_unique<kivo::test::ViewHarness>(QSize(300, 600));
        // Loads the footer alone inside a small wrapper, so its texts and buttons are checked
        // without the lists around it.
        ASSERT_TRUE(ui_->load_data(R"(
import QtQuick
import Kivo.Ui.RoomSettings
Item {
    required property AttachmentsPanelController panel
    AttachmentsFooter { width: 300; panel: parent.panel }
})",
                                   {{"panel", QVariant::fromValue(panel_.get())}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
        EXPECT_EQ(ui_->text("attach-failed"), "Не удалось загрузить вложения");
        EXPECT_EQ(ui_->text("attach-retry"), c.retry);
        EXPECT_FALSE(ui_->shown("attach-empty"));
        EXPECT_FALSE(ui_->shown("attach-loading"));
        if (!c.opened) {
            EXPECT_FALSE(ui_->shown("attach-more"));
        }
        ASSERT_TRUE(ui_->click("attach-retry"));
        load_all();
        // The first page may be followed by older ones, and each adds a call. At least two means
        // the failed call and its retry.
        if (c.calls) {
            EXPECT_EQ(*calls, *c.calls);
        } else {
            EXPECT_GE(*calls, 2);
        }
        // The panel still shows photos and videos while the room holds one file, so the check is
        // that the failure is gone and not which footer took its place.
        EXPECT_NE(panel_->footer(), Footer::Failed);
        panel_->set_kind(Kind::Files);
        // The file may still be on its way by sync once the pages have reached the start.
        EXPECT_TRUE(wait_until([&] { return column(Role::FileName) == std::vector<QString>{"report.pdf"}; }, kWaitMs))
            << column(Role::FileName).size();
    }
}

TEST_F(AttachmentsTest, FilesAreSavedInsideDownloadsUnderNewNames) {
    const auto uri = upload("содержимое", "application/pdf");
    post("m.room.message", {{"msgtype", "m.file"}, {"body", "report.pdf"}, {"url", uri}});
    // A name that tries to climb out of the folder. The directories, the control character and the
    // leading dot are all dropped, which leaves "evil.desktop".
    post("m.room.message",
         {{"msgtype", "m.file"}, {"body", "../../.config/autostart/\x07.evil.desktop"}, {"url", uri}});
    // Nothing usable is left of this name, so there is nothing to save it under.
    post("m.room.message", {{"msgtype", "m.file"}, {"body", "/.."}, {"url", uri}});
    open();
    panel_->set_kind(Kind::Files);
    load_all();
    ASSERT_TRUE(wait_until([&] { return panel_->entries()->rowCount() == 3; }, kWaitMs));
    // Reversed against the posting order: ids[2] is "report.pdf", ids[1] the climbing name and
    // ids[0] the one that comes to nothing.
    const auto ids = column(Role::ItemId);  // newest first
    const auto folder = downloads_.path() / "Downloads";
    std::filesystem::create_directories(folder);
    // Takes the plain name beforehand, so that the downloads have to step aside to "(2)" and
    // "(3)".
    std::ofstream(folder / "report.pdf") << "мой файл";

    // Twice without waiting in between: the two saves may overlap and must still end up under
    // different names.
    panel_->activate(ids[2]);
    panel_->activate(ids[2]);
    panel_->activate(ids[1]);
    ASSERT_TRUE(wait_until([&] { return saved_->count() == 3; }, kWaitMs));
    // The saves may finish in any order, hence a set. Equality also rules out leftovers of a
    // download beside the four files.
    EXPECT_EQ(files_in(folder),
              (std::set<std::string>{"report.pdf", "report (2).pdf", "report (3).pdf", "evil.desktop"}));
    EXPECT_EQ(slurp(folder / "report.pdf"), "мой файл") << "an existing file is never overwritten";
    EXPECT_EQ(slurp(folder / "report (2).pdf"), "содержимое");
    // The signal's first argument is the path written. Its parent must be the folder itself, so
    // neither a climb out of it nor a subfolder passes.
    for (const auto& args : *saved_)
        EXPECT_EQ(std::filesystem::path(args.at(0).toString().toStdString()).parent_path(), folder);

    // The notice is read with no wait: a file without a usable name is refused at once, before any
    // download.
    panel_->activate(ids[0]);
    EXPECT_EQ(panel_->notice(), "Не удалось скачать: у файла нет имени");
}

// Both the declared type and the bytes must say video; each refused case breaks one of the two.
// The upload type is "video/mp4" throughout and the name ends in ".sh", so neither can be what
// decides.
TEST_F(AttachmentsTest, AVideoOpensOnlyWhenItsBytesAreAVideo) {
    struct Case {
        const char* what;
        QByteArray bytes;
        json info;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"an mp4 declared as mp4", kMp4, {{"mimetype", "video/mp4"}}, true},
        {"a script declared as mp4", kScript, {{"mimetype", "video/mp4"}}, false},
        {"an mp4 declared as a desktop file", kMp4, {{"mimetype", "application/x-desktop"}}, false},
        {"no declared type", kMp4, json::object(), false},
    };
    for (const auto& c : cases) {
        post("m.room.message",
             {{"msgtype", "m.video"}, {"body", "clip.sh"}, {"url", upload(c.bytes, "video/mp4")}, {"info", c.info}});
    }
    open();
    load_all();
    ASSERT_TRUE(wait_until([&] { return panel_->entries()->rowCount() == 4; }, kWaitMs));
    const auto ids = column(Role::ItemId);  // newest first
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Paths of the case before would satisfy the wait below at once.
        opened_.clear();
        // The messages were posted in case order and the list is newest first, so the index is
        // mirrored: case 0 is ids[3] and case 3 is ids[0].
        panel_->activate(ids[cases.size() - 1 - i]);
        if (cases[i].opens) {
            ASSERT_TRUE(wait_until([&] { return !opened_.empty(); }, kWaitMs));
            EXPECT_EQ(opened_[0].extension(), ".mp4") << "the extension comes from the bytes";
            EXPECT_EQ(opened_[0].parent_path(), media_.path() / "media");
        } else {
            // Several refused cases follow one another with the same text, so this wait relies on
            // activate() clearing the previous notice.
            ASSERT_TRUE(wait_until([&] { return !panel_->notice().isEmpty(); }, kWaitMs));
            EXPECT_EQ(panel_->notice(), "Видео не открылось: тип файла не видео");
            // Checked after the notice has come, when the attempt is over; before that an empty
            // list would prove nothing.
            EXPECT_TRUE(opened_.empty());
        }
    }
    // Looks at the folder after all four cases, so a refused download must not leave its partial
    // file behind either. The first case has created the folder by now.
    for (const auto& name : files_in(media_.path() / "media")) EXPECT_FALSE(name.ends_with(".part")) << name;
}

// A file of a kind nobody knows gets the panel's plain file cell: "FILE" for a name without an
// extension, its name and details; a click saves it into Downloads and never hands it to the system.
// Media content the program cannot read is an empty cell that opens nothing outside.
TEST_F(AttachmentsTest, AFileOfAnUnknownKindShowsThePlainCellAndIsOnlySaved) {
    const auto uri = upload("\x7f\x01 неизвестно что", "application/x-unknown-kind");
    post("m.room.message", {{"msgtype", "m.file"},
                            {"body", "blob"},
                            {"url", uri},
                            {"info", {{"mimetype", "application/x-unknown-kind"}}}});
    // An address that is a number, and below it a video with no address at all. Both must still
    // become rows and must not break the list.
    post("m.room.message", {{"msgtype", "m.image"}, {"body", "битая.png"}, {"url", 42}});
    post("m.room.message", {{"msgtype", "m.video"}, {"body", "без адреса.mp4"}});
    post("m.room.message", {{"msgtype", "m.file"}, {"body", "странное.qwertyuiop"}, {"url", uri}});
    open();
    load_all();
    panel_->set_kind(Kind::Files);
    ASSERT_TRUE(wait_until([&] { return panel_->entries()->rowCount() == 2; }, kWaitMs));
    EXPECT_EQ(column(Role::FileName), (std::vector<QString>{"странное.qwertyuiop", "blob"}));
    EXPECT_EQ(column(Role::Badge), (std::vector<QString>{"QWER", "FILE"}));
    // Media whose address is missing or no text: a cell with nothing to fetch, drawn empty.
    panel_->set_kind(Kind::Media);
    // The video was posted after the picture, so it is row 0. The cells follow the rows:
    // "media-cell-0" is the video and "media-cell-1" the picture.
    EXPECT_EQ(column(Role::IsVideo), (std::vector<QString>{"true", "false"}));
    EXPECT_EQ(column(Role::Thumbnail), (std::vector<QString>{"", ""}));

    ui_ = std::make_unique<kivo::test::ViewHarness>(QSize(300, 600));
    // This time the whole view is loaded, as the clicks below go through its cells and its tabs.
    ASSERT_TRUE(ui_->load_data(R"(
import QtQuick
import Kivo.Ui.RoomSettings
Item {
    required property AttachmentsPanelController panel
    AttachmentsView { width: 300; height: 600; info: null; panel: parent.panel }
})",
                               {{"panel", QVariant::fromValue(panel_.get())}}))
        << ui_->error().toStdString();
    ASSERT_TRUE(ui_->show());
    ASSERT_TRUE(ui_->wait_shown("media-cell-1"));
    ui_->shoot("attachments-unreadable-media");
    QSignalSpy images(panel_.get(), &AttachmentsPanel::imageOpened);
    ASSERT_TRUE(ui_->click("media-cell-1"));
    EXPECT_EQ(images.count(), 1) << "the viewer says itself that the picture is missing";
    ASSERT_TRUE(ui_->click("media-cell-0"));
    ASSERT_TRUE(wait_until([&] { return !panel_->notice().isEmpty(); }, kWaitMs));
    // Just the opening words are compared; the reason after them is left open.
    EXPECT_TRUE(panel_->notice().startsWith("Видео не открылось: ")) << panel_->notice().toStdString();
    EXPECT_TRUE(opened_.empty());

    ASSERT_TRUE(ui_->click("Файлы"));
    ASSERT_TRUE(ui_->wait_shown("file-cell-1"));
    // The older of the two files, "blob", with neither extension nor size; its details still name
    // the sender.
    auto* cell = ui_->find("file-cell-1");
    EXPECT_EQ(cell->property("fileName").toString(), "blob");
    EXPECT_EQ(cell->property("badge").toString(), "FILE");
    EXPECT_TRUE(cell->property("details").toString().contains("bob"))
        << cell->property("details").toString().toStdString();
    ui_->shoot("attachments-unknown-file");
    ASSERT_TRUE(ui_->click("file-cell-1"));
    ASSERT_TRUE(wait_until([&] { return saved_->count() == 1; }, kWaitMs)) << panel_->notice().toStdString();
    const auto folder = downloads_.path() / "Downloads";
    EXPECT_EQ(files_in(folder), std::set<std::string>{"blob"});
    EXPECT_EQ(slurp(folder / "blob"), "\x7f\x01 неизвестно что");
    EXPECT_TRUE(opened_.empty()) << "an unknown kind is never opened with the system";
    // The failed video above had left a notice, so an empty one here shows that the click on the
    // file removed it.
    EXPECT_TRUE(panel_->notice().isEmpty()) << "a new action clears the old notice";
}

}  // namespace
