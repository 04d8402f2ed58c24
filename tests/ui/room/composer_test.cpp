#include "ui/room/composer_controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include <fstream>

#include "support/qt_wait.h"
#include "support/temp_dir.h"

using namespace kivo::ui::room;
namespace content = kivo::content;

namespace {

// The room view as the composer sees it: records sends and typing notices.
class FakeHost : public ComposerHost {
public:
    bool has_timeline() const override { return timeline; }
    bool send_on_enter() const override { return enter_sends; }
    void send_text(OutgoingText message) override { sent.push_back(std::move(message)); }
    void send_attachments(OutgoingAttachments batch) override { batches.push_back(std::move(batch)); }
    void send_typing(bool typing) override { typing_notices.push_back(typing); }
    void return_to_live_timeline() override { ++returns; }
    const content::MessageEntry* last_editable_message() const override { return editable ? &*editable : nullptr; }
    const std::vector<kivo::backend::RoomMemberEntry>& mention_members() const override { return members; }
    std::string own_user_id() const override { return "@me:x"; }
    std::filesystem::path paste_folder() const override { return paste_dir; }

    bool timeline = true;
    bool enter_sends = true;
    std::vector<OutgoingText> sent;
    std::vector<OutgoingAttachments> batches;
    std::vector<kivo::backend::RoomMemberEntry> members;
    std::filesystem::path paste_dir;
    std::vector<bool> typing_notices;
    int returns = 0;
    std::optional<content::MessageEntry> editable;
};

content::MessageEntry message(const char* event_id, const char* text, bool own) {
    content::MessageEntry m;
    m.item_id = *mx::EventId::parse(event_id);
    m.event_id = content::SharedString(event_id);
    m.sender_name = "Боб";
    m.plain_text = content::SharedString(text);
    m.can_edit = own;
    m.is_own = own;
    m.content.kind = content::MessageContent::Text{};
    return m;
}

class Composer : public ::testing::Test {
protected:
    FakeHost host_;
    ComposerController composer_{&host_, "Сообщение в «Комната»",
                                 ComposerTimings{std::chrono::milliseconds(300), std::chrono::milliseconds(600)}};
    bool key(int k, Qt::KeyboardModifiers mods = Qt::NoModifier) { return composer_.handle_key(k, int(mods)); }
};

}  // namespace

// Enter sends when its Shift differs from the preference; what is not taken goes to the TextArea,
// which breaks the line.
TEST_F(Composer, EnterFollowsTheSendOnEnterPreference) {
    struct Case {
        bool enter_sends;
        Qt::KeyboardModifiers mods;
        bool sends;
    };
    const std::vector<Case> cases = {
        {true, Qt::NoModifier, true},   {true, Qt::ShiftModifier, false}, {true, Qt::ControlModifier, true},
        {false, Qt::NoModifier, false}, {false, Qt::ShiftModifier, true}, {false, Qt::ControlModifier, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enter_sends << " " << int(c.mods));
        host_.enter_sends = c.enter_sends;
        host_.sent.clear();
        composer_.set_text(QStringLiteral("  привет\n"));
        EXPECT_EQ(key(Qt::Key_Return, c.mods), c.sends);
        ASSERT_EQ(host_.sent.size(), c.sends ? 1u : 0u);
        if (!c.sends) continue;
        EXPECT_EQ(host_.sent[0].text, "привет");  // trimmed
        EXPECT_TRUE(composer_.text().isEmpty());
    }
}

TEST_F(Composer, NothingGoesOutWithoutTextOrTimeline) {
    composer_.set_text(QStringLiteral(" \n\t "));
    EXPECT_TRUE(key(Qt::Key_Return));  // taken: the line is not broken, but nothing is sent
    EXPECT_TRUE(host_.sent.empty());
    EXPECT_EQ(composer_.text(), QStringLiteral(" \n\t "));
    host_.timeline = false;
    composer_.set_text(QStringLiteral("текст"));
    EXPECT_FALSE(composer_.can_send());
    composer_.send_message();
    EXPECT_TRUE(host_.sent.empty());
    EXPECT_EQ(composer_.text(), QStringLiteral("текст"));  // kept for when the room opens
}

TEST_F(Composer, UpEditsTheLastOwnMessageOnlyInAnEmptyComposer) {
    EXPECT_FALSE(key(Qt::Key_Up));  // nothing to edit: the cursor moves
    host_.editable = message("$mine:x", "исходный текст", true);
    composer_.set_text(QStringLiteral("черновик"));
    EXPECT_FALSE(key(Qt::Key_Up));
    composer_.set_text(QStringLiteral("   "));
    QSignalSpy replaced(&composer_, &ComposerController::textReplaced);
    EXPECT_TRUE(key(Qt::Key_Up));
    ASSERT_TRUE(composer_.edit_target());
    EXPECT_EQ(composer_.text(), QStringLiteral("исходный текст"));
    ASSERT_EQ(replaced.size(), 1);
    EXPECT_EQ(replaced[0][1].toInt(), QStringLiteral("исходный текст").size());  // cursor at the end
    EXPECT_EQ(composer_.target_title(), QStringLiteral("Редактирование"));

    composer_.set_text(QStringLiteral("новый текст"));
    EXPECT_TRUE(key(Qt::Key_Return));
    ASSERT_EQ(host_.sent.size(), 1u);
    ASSERT_TRUE(host_.sent[0].edit);
    EXPECT_EQ(host_.sent[0].edit->item_id, host_.editable->item_id);
    EXPECT_FALSE(host_.sent[0].reply);
    EXPECT_FALSE(composer_.edit_target());
}

TEST_F(Composer, EscapeCancelsAReplyKeepingTheTextAndAnEditEmptyingIt) {
    EXPECT_FALSE(key(Qt::Key_Escape));
    const auto other = message("$theirs:x", "вопрос", false);
    composer_.set_text(QStringLiteral("ответ"));
    composer_.start_reply(other);
    EXPECT_EQ(composer_.target_title(), QStringLiteral("Ответ: \u2068Боб\u2069"));
    EXPECT_EQ(composer_.target_summary(), QStringLiteral("вопрос"));
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(composer_.reply_to());
    EXPECT_EQ(composer_.text(), QStringLiteral("ответ"));

    composer_.start_edit(message("$mine:x", "моё", true));
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(composer_.edit_target());
    EXPECT_TRUE(composer_.text().isEmpty());

    // A reply while editing drops the edited text; an edit while replying drops the reply.
    composer_.start_edit(message("$mine:x", "моё", true));
    composer_.start_reply(other);
    EXPECT_TRUE(composer_.text().isEmpty());
    EXPECT_FALSE(composer_.edit_target());
    composer_.start_edit(message("$mine:x", "моё", true));
    EXPECT_FALSE(composer_.reply_to());
    // Others' messages and echoes without an event id start nothing.
    composer_.cancel_reply_or_edit();
    composer_.start_edit(other);
    EXPECT_FALSE(composer_.edit_target());
    auto echo = other;
    echo.event_id.reset();
    composer_.start_reply(echo);
    EXPECT_FALSE(composer_.reply_to());
}

TEST_F(Composer, AReplyGoesOutWithTheNextMessageOnce) {
    composer_.start_reply(message("$q:x", "вопрос", false));
    composer_.set_text(QStringLiteral("да"));
    composer_.send_message();
    composer_.set_text(QStringLiteral("и ещё"));
    composer_.send_message();
    ASSERT_EQ(host_.sent.size(), 2u);
    ASSERT_TRUE(host_.sent[0].reply);
    EXPECT_EQ(host_.sent[0].reply->event_id, "$q:x");
    EXPECT_FALSE(host_.sent[1].reply);
    EXPECT_EQ(host_.returns, 2);  // every send first brings the live timeline back
}

TEST_F(Composer, FailedEditComesBackOnlyIntoAnIdleEmptyComposer) {
    const EditTarget target{message("$mine:x", "старый", true).item_id, "старый"};
    composer_.set_text(QStringLiteral("уже пишу другое"));
    composer_.restore_failed_edit(target, "новый");
    EXPECT_FALSE(composer_.edit_target());
    composer_.set_text({});
    composer_.restore_failed_edit(target, "новый");
    ASSERT_TRUE(composer_.edit_target());
    EXPECT_EQ(composer_.text(), QStringLiteral("новый"));
}

TEST_F(Composer, CtrlBAndFormatButtonsWorkOnUtf16Selections) {
    composer_.set_text(QStringLiteral("👍 да"));
    composer_.set_selection(3, 5);  // "да" after the pair and the space
    QSignalSpy replaced(&composer_, &ComposerController::textReplaced);
    EXPECT_TRUE(key(Qt::Key_B, Qt::ControlModifier));
    EXPECT_EQ(composer_.text(), QStringLiteral("👍 **да**"));
    EXPECT_EQ(replaced.last()[1].toInt(), 9);
    EXPECT_FALSE(key(Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier));
    composer_.set_selection(0, 0);
    composer_.apply_format(5);  // quote
    EXPECT_EQ(composer_.text(), QStringLiteral("> 👍 **да**"));
    EXPECT_EQ(replaced.last()[1].toInt(), 2);
}

// A picked emoji goes in at the cursor or over the selection (UTF-16 positions), the cursor after it.
TEST_F(Composer, AnEmojiGoesInAtTheCursorOrOverTheSelection) {
    struct Case {
        const char* what;
        QString text;
        int start, end;
        QString after;
        int cursor;
    };
    const std::vector<Case> cases = {
        {"at the end", QStringLiteral("да"), 2, 2, QStringLiteral("да😀"), 4},
        {"after a surrogate pair", QStringLiteral("👍 да"), 2, 2, QStringLiteral("👍😀 да"), 4},
        {"over a selection", QStringLiteral("да нет"), 3, 6, QStringLiteral("да 😀"), 5},
        {"a selection made backwards", QStringLiteral("да нет"), 6, 3, QStringLiteral("да 😀"), 5},
        {"a cursor past the end", QStringLiteral("да"), 40, 40, QStringLiteral("да😀"), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        composer_.set_text(c.text);
        composer_.set_selection(c.start, c.end);
        QSignalSpy replaced(&composer_, &ComposerController::textReplaced);
        composer_.insert_text(QStringLiteral("😀"));
        EXPECT_EQ(composer_.text(), c.after);
        ASSERT_FALSE(replaced.isEmpty());
        EXPECT_EQ(replaced.last()[1].toInt(), c.cursor);
    }
}

// On at the first change, again at most every refresh interval, off after the idle time, when
// emptied and when sent; never twice off.
TEST_F(Composer, TypingNoticesFollowTheText) {
    composer_.set_text(QStringLiteral("п"));
    composer_.set_text(QStringLiteral("пр"));
    EXPECT_EQ(host_.typing_notices, (std::vector<bool>{true}));
    QTest::qWait(350);
    composer_.set_text(QStringLiteral("при"));
    EXPECT_EQ(host_.typing_notices, (std::vector<bool>{true, true}));
    ASSERT_TRUE(kivo::test::wait_until([&] { return host_.typing_notices.size() == 3; }, 3000));
    EXPECT_FALSE(host_.typing_notices.back());  // idle
    EXPECT_FALSE(composer_.typing_active());

    composer_.set_text(QStringLiteral("привет"));
    composer_.set_text({});
    EXPECT_EQ(host_.typing_notices, (std::vector<bool>{true, true, false, true, false}));
    composer_.set_text(QStringLiteral("снова"));
    composer_.send_message();
    EXPECT_EQ(host_.typing_notices, (std::vector<bool>{true, true, false, true, false, true, false}));
    QTest::qWait(800);  // the idle timer was stopped by the send
    EXPECT_EQ(host_.typing_notices.size(), 7u);
}

namespace {

kivo::backend::RoomMemberEntry member(const char* id, const char* name) { return {id, name, std::nullopt, 3}; }

// Types the text as the TextArea reports it: the cursor after the last character.
void type(ComposerController& c, const QString& text) { c.set_text(text, static_cast<int>(text.size())); }

class ComposerMentions : public Composer {
protected:
    ComposerMentions() {
        host_.members = {member("@me:x", "Я"), member("@bob:x", "Bob Stone"), member("@anna:x", "Anna"),
                         member("@annalee:x", "Anna Lee"), member("@bob2:y", "Bob Stone")};
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& m : composer_.mention_model()->rows()) out.push_back(m.user_id);
        return out;
    }
};

}  // namespace

// The popup's keys: Up and Down wrap, Enter and Tab insert, Escape closes only the popup; none of
// them breaks the line or sends.
TEST_F(ComposerMentions, PopupKeysMoveInsertAndClose) {
    composer_.start_reply(message("$q:x", "вопрос", false));
    type(composer_, QStringLiteral("привет @an"));
    ASSERT_TRUE(composer_.mentions_open());
    EXPECT_EQ(shown(), (std::vector<std::string>{"@anna:x", "@annalee:x"}));
    EXPECT_TRUE(key(Qt::Key_Up));
    EXPECT_EQ(composer_.mention_selected(), 1);
    EXPECT_TRUE(key(Qt::Key_Down));
    EXPECT_EQ(composer_.mention_selected(), 0);
    EXPECT_TRUE(key(Qt::Key_Down));
    // A new query text starts at the top again.
    type(composer_, QStringLiteral("привет @ann"));
    EXPECT_EQ(composer_.mention_selected(), 0);
    key(Qt::Key_Down);
    QSignalSpy replaced(&composer_, &ComposerController::textReplaced);
    EXPECT_TRUE(key(Qt::Key_Return));
    EXPECT_TRUE(host_.sent.empty());
    EXPECT_EQ(composer_.text(), QStringLiteral("привет @Anna Lee "));
    ASSERT_EQ(replaced.size(), 1);
    EXPECT_EQ(replaced[0][1].toInt(), composer_.text().size());
    EXPECT_FALSE(composer_.mentions_open());

    type(composer_, composer_.text() + QStringLiteral("@b"));
    EXPECT_TRUE(key(Qt::Key_Tab));
    EXPECT_EQ(composer_.text(), QStringLiteral("привет @Anna Lee @Bob Stone (@bob:x) "));
    type(composer_, composer_.text() + QStringLiteral("@b"));
    EXPECT_FALSE(key(Qt::Key_Tab, Qt::ShiftModifier));
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(composer_.mentions_open());
    ASSERT_TRUE(composer_.reply_to());  // the first Escape was the popup's
    EXPECT_TRUE(key(Qt::Key_Escape));
    EXPECT_FALSE(composer_.reply_to());
    EXPECT_EQ(composer_.picked_mentions(),
              (std::vector<PickedMention>{{"@Anna Lee", "@annalee:x"}, {"@Bob Stone (@bob:x)", "@bob:x"}}));
}

// Two members named alike are told apart by their labels, so each pick links its own person; the
// own user is never offered.
TEST_F(ComposerMentions, NamesakesGetTheirOwnLabelsAndLinks) {
    type(composer_, QStringLiteral("@"));
    EXPECT_EQ(shown(), (std::vector<std::string>{"@anna:x", "@annalee:x", "@bob:x", "@bob2:y"}));
    composer_.hover_mention(3);
    composer_.insert_mention();
    type(composer_, composer_.text() + QStringLiteral("и @bo"));
    composer_.insert_mention(0);
    EXPECT_EQ(composer_.text(), QStringLiteral("@Bob Stone (@bob2:y) и @Bob Stone (@bob:x) "));
    composer_.send_message();
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(host_.sent[0].text,
              "[Bob Stone \\(\\@bob2\\:y\\)](https://matrix.to/#/%40bob2%3Ay) и "
              "[Bob Stone \\(\\@bob\\:x\\)](https://matrix.to/#/%40bob%3Ax)");
    EXPECT_EQ(host_.sent[0].mentions, (std::vector<std::string>{"@bob2:y", "@bob:x"}));
    EXPECT_TRUE(composer_.picked_mentions().empty());
}

// An edit rewrites the links but mentions nobody; a pick whose label was deleted is dropped.
TEST_F(ComposerMentions, EditsAndDeletedLabelsMentionNobody) {
    type(composer_, QStringLiteral("@anna"));
    composer_.insert_mention();
    composer_.set_text(QStringLiteral("никого"), 6);
    composer_.send_message();
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(host_.sent[0].text, "никого");
    EXPECT_TRUE(host_.sent[0].mentions.empty());

    composer_.start_edit(message("$mine:x", "старое", true));
    type(composer_, QStringLiteral("@ann"));
    composer_.insert_mention();
    composer_.send_message();
    ASSERT_EQ(host_.sent.size(), 2u);
    ASSERT_TRUE(host_.sent[1].edit);
    EXPECT_EQ(host_.sent[1].text, "[Anna](https://matrix.to/#/%40anna%3Ax)");
    EXPECT_TRUE(host_.sent[1].mentions.empty());
}

// A change whose cursor is not known looks for no "@" word: the popup closes and a pick does nothing.
TEST_F(ComposerMentions, AChangeWithoutACursorClosesThePopup) {
    type(composer_, QStringLiteral("длинный текст @an"));
    composer_.set_text(QStringLiteral("@"), -1);  // shorter, cursor unknown: the popup closes
    EXPECT_FALSE(composer_.mentions_open());
    composer_.insert_mention();
    EXPECT_EQ(composer_.text(), QStringLiteral("@"));
    EXPECT_TRUE(composer_.picked_mentions().empty());
    // Without members nothing is offered.
    host_.members.clear();
    type(composer_, QStringLiteral("@a"));
    EXPECT_FALSE(composer_.mentions_open());
}

namespace {

class ComposerAttachments : public Composer {
protected:
    ComposerAttachments() {
        host_.paste_dir = dir_.path() / "private" / "paste";
        for (const char* name : {"photo.png", "report.pdf", "noext"}) std::ofstream(dir_.path() / name) << "12345";
    }
    std::filesystem::path file(const char* name) const { return dir_.path() / name; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& a : composer_.attachments()) out.push_back(a.name);
        return out;
    }
    TempDir dir_;
};

}  // namespace

TEST_F(ComposerAttachments, FilesAreAddedOnceAndFoldersOrMissingOnesNot) {
    EXPECT_TRUE(composer_.add_attachment(file("photo.png")));
    EXPECT_TRUE(composer_.add_attachment(file("report.pdf")));
    EXPECT_FALSE(composer_.add_attachment(dir_.path() / "." / "photo.png"));  // the same path
    EXPECT_FALSE(composer_.add_attachment(dir_.path()));
    EXPECT_FALSE(composer_.add_attachment(file("gone.txt")));
    EXPECT_EQ(names(), (std::vector<std::string>{"photo.png", "report.pdf"}));
    EXPECT_TRUE(composer_.attachments()[0].is_image);
    EXPECT_FALSE(composer_.attachments()[1].is_image);
    EXPECT_EQ(composer_.attachments()[1].size, 5u);
    EXPECT_EQ(composer_.placeholder(), QStringLiteral("Добавьте подпись…"));
    EXPECT_TRUE(composer_.can_send());  // files alone can go
    composer_.remove_attachment(QString::number(composer_.attachments()[0].id));
    composer_.remove_attachment(QStringLiteral("не число"));
    EXPECT_EQ(names(), (std::vector<std::string>{"report.pdf"}));
    EXPECT_TRUE(std::filesystem::exists(file("photo.png")));  // a picked file is never deleted
    EXPECT_EQ(
        composer_.attachment_model()->data(composer_.attachment_model()->index(0), AttachmentListModel::BadgeRole),
        QStringLiteral("PDF"));
}

TEST_F(ComposerAttachments, BadgesFromTheExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "PDF"}, {"archive.tar.gz", "GZ"}, {"photo.jpeg2000", "JPEG"},
        {"README", "FILE"},    {"точка.", "FILE"},       {"запись.огг", "ОГГ"}};
    for (const auto& [name, badge] : cases) EXPECT_EQ(attachment_badge(name), badge) << name;
}

// The send takes the files with the text as caption and the reply; an edit leaves them pending.
TEST_F(ComposerAttachments, SendTakesTheFilesUnlessEditing) {
    composer_.add_attachment(file("photo.png"));
    composer_.start_edit(message("$mine:x", "старое", true));
    type(composer_, QStringLiteral("новое"));
    composer_.send_message();
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_TRUE(host_.batches.empty());
    EXPECT_EQ(composer_.attachments().size(), 1u);

    composer_.add_attachment(file("report.pdf"));
    composer_.start_reply(message("$q:x", "вопрос", false));
    type(composer_, QStringLiteral("  подпись "));
    EXPECT_TRUE(key(Qt::Key_Return));
    ASSERT_EQ(host_.batches.size(), 1u);
    EXPECT_EQ(host_.batches[0].files.size(), 2u);
    EXPECT_EQ(host_.batches[0].caption, "подпись");
    ASSERT_TRUE(host_.batches[0].reply);
    EXPECT_TRUE(composer_.attachments().empty());
    EXPECT_TRUE(composer_.text().isEmpty());
    EXPECT_FALSE(composer_.reply_to());
    EXPECT_EQ(composer_.placeholder(), QStringLiteral("Сообщение в «Комната»"));
}

// What a failed send did not get out comes back, unless the user has started something new.
TEST_F(ComposerAttachments, UnsentFilesComeBackOnlyIntoAnIdleComposer) {
    composer_.add_attachment(file("photo.png"));
    composer_.add_attachment(file("report.pdf"));
    type(composer_, QStringLiteral("подпись"));
    composer_.send_message();
    ASSERT_EQ(host_.batches.size(), 1u);
    auto unsent = host_.batches[0];
    unsent.reply = ReplyTarget{"$q:x", "Боб", "вопрос"};
    composer_.restore_attachments(unsent, true);
    EXPECT_EQ(names(), (std::vector<std::string>{"photo.png", "report.pdf"}));
    EXPECT_EQ(composer_.text(), QStringLiteral("подпись"));
    EXPECT_TRUE(composer_.reply_to());

    composer_.send_message();
    type(composer_, QStringLiteral("другое"));
    composer_.restore_attachments(host_.batches[1], true);
    EXPECT_TRUE(composer_.attachments().empty());
    EXPECT_EQ(composer_.text(), QStringLiteral("другое"));
}

// A copied image is written into the private folder under its own new name, 0600; two in the same
// second do not share a file. Plain text is left to the input.
TEST_F(ComposerAttachments, PastedImagesGetPrivateDistinctFiles) {
    QMimeData text;
    text.setText(QStringLiteral("просто текст"));
    EXPECT_FALSE(composer_.paste(text));
    EXPECT_TRUE(composer_.attachments().empty());

    QMimeData image;
    image.setData(QStringLiteral("image/png"), QByteArray("\x89PNG fake bytes", 15));
    const mode_t old = ::umask(0);
    EXPECT_TRUE(composer_.paste(image));
    EXPECT_TRUE(composer_.paste(image));
    ::umask(old);
    ASSERT_EQ(composer_.attachments().size(), 2u);
    const auto& first = composer_.attachments()[0];
    const auto& second = composer_.attachments()[1];
    EXPECT_EQ(first.path.parent_path(), host_.paste_dir);
    EXPECT_TRUE(first.name.starts_with("Изображение ")) << first.name;
    EXPECT_TRUE(first.name.ends_with(".png"));
    EXPECT_NE(first.path, second.path);
    for (const auto& a : composer_.attachments()) {
        struct stat st {};
        ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::ifstream in(a.path, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("\x89PNG fake bytes", 15));
    }
    struct stat folder {};
    ASSERT_EQ(::stat(host_.paste_dir.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    // Our own copy goes when it is taken off the list.
    const auto path = first.path;
    composer_.remove_attachment(QString::number(first.id));
    EXPECT_FALSE(std::filesystem::exists(path));

    QMimeData jpeg;
    jpeg.setData(QStringLiteral("image/jpeg"), QByteArray("\xff\xd8jpeg", 6));
    EXPECT_TRUE(composer_.paste(jpeg));
    EXPECT_TRUE(composer_.attachments().back().name.ends_with(".jpg"));

    // Copied files are added as they are.
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QString::fromStdString(file("report.pdf").string())),
                   QUrl(QStringLiteral("https://example.org/x.pdf"))});
    EXPECT_TRUE(composer_.paste(files));
    EXPECT_EQ(composer_.attachments().back().name, "report.pdf");
}

// A paste folder that cannot be made private is refused: nothing is written, the paste is not taken.
TEST_F(ComposerAttachments, APlantedPasteFolderIsRefused) {
    std::filesystem::create_directories(dir_.path() / "elsewhere");
    std::filesystem::create_directories(host_.paste_dir.parent_path());
    std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", host_.paste_dir);
    QMimeData image;
    image.setData(QStringLiteral("image/png"), QByteArray("png", 3));
    EXPECT_FALSE(composer_.paste(image));
    EXPECT_TRUE(composer_.attachments().empty());
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
}

// The screen hears of every opening and closing of the popup, also when the query goes first.
TEST_F(ComposerMentions, ThePopupSignalsEachOpeningAndClosing) {
    QSignalSpy changed(&composer_, &ComposerController::mentionsChanged);
    type(composer_, QStringLiteral("@b"));
    type(composer_, QStringLiteral("@bo"));  // still open: nothing to tell
    EXPECT_EQ(changed.size(), 1);
    key(Qt::Key_Escape);
    EXPECT_EQ(changed.size(), 2);
    type(composer_, QStringLiteral("@bo "));  // no "@" word: stays closed
    type(composer_, QStringLiteral("@a"));
    composer_.insert_mention();
    EXPECT_EQ(changed.size(), 4);
    EXPECT_FALSE(composer_.mentions_open());
}
