// The event modal offscreen: the readers list and the source view with its copy button, the
// decryption note and the keys that close it.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "support/view_harness.h"
#include "ui/dialogs/eventdetails/event_modal.h"

#include <QtQml/qqmlextensionplugin.h>

// The dialogs' QML modules, linked statically.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_InvitationPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_ProfilePlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_PollPlugin)
Q_IMPORT_QML_PLUGIN(Kivo_Ui_Dialogs_EventDetailsPlugin)

using kivo::ui::dialogs::EventModal;
using kivo::ui::room::EventDetails;
using kivo::ui::room::EventSourceDetails;
using kivo::ui::room::ReaderRow;

namespace {

class EventModalTest : public ::testing::Test {
protected:
    void open(EventDetails details) {
        ui_.reset();
        modal_ = std::make_unique<EventModal>(std::move(details));
        closed_ = std::make_unique<QSignalSpy>(modal_.get(), &EventModal::closed);
        ui_ = std::make_unique<kivo::test::ViewHarness>();
        ASSERT_TRUE(ui_->load(QUrl("qrc:/Kivo/Ui/Dialogs/EventDetails/EventModal.qml"),
                              {{"controller", QVariant::fromValue(modal_.get())}}))
            << ui_->error().toStdString();
        ASSERT_TRUE(ui_->show());
    }
    void TearDown() override {
        ui_.reset();
        modal_.reset();
    }
    std::unique_ptr<EventModal> modal_;
    std::unique_ptr<QSignalSpy> closed_;
    std::unique_ptr<kivo::test::ViewHarness> ui_;
};

TEST_F(EventModalTest, NobodyHasReadIt) {
    open(EventDetails(std::vector<ReaderRow>{}));
    EXPECT_EQ(ui_->text("readers-count"), "0");
    EXPECT_TRUE(ui_->shown("readers-empty"));
    EXPECT_EQ(ui_->find("readers-list"), nullptr);
    // It takes the keyboard itself: Escape closes at once.
    ui_->key(Qt::Key_Escape);
    EXPECT_EQ(closed_->size(), 1);
}

TEST_F(EventModalTest, AReaderRowOpensTheProfile) {
    open(EventDetails(std::vector<ReaderRow>{{std::nullopt, "@bob:localhost", "Боб", std::nullopt},
                                             {std::nullopt, "@carol:localhost", "@carol:localhost", std::nullopt}}));
    EXPECT_EQ(ui_->text("readers-count"), "2");
    ASSERT_TRUE(ui_->shown("readers-list"));
    ui_->shoot("event-readers");
    QSignalSpy profile(modal_.get(), &EventModal::showProfile);
    ASSERT_TRUE(ui_->click("reader1"));
    ASSERT_EQ(profile.size(), 1);
    EXPECT_EQ(profile[0][0].toString(), "@carol:localhost");
    // Keyboard: a row takes Tab focus and Enter opens it.
    ui_->find("reader0")->forceActiveFocus(Qt::TabFocusReason);
    ui_->key(Qt::Key_Return);
    ASSERT_EQ(profile.size(), 2);
    EXPECT_EQ(profile[1][1].toString(), "Боб");
}

TEST_F(EventModalTest, SourceShowsTheJsonLineByLineAndCopies) {
    const std::string json = "{\n  \"type\": \"m.room.message\",\n  \"content\": {\n    \"body\": \"" +
                             std::string(300, 'x') + "\"\n  }\n}";
    open(EventDetails(EventSourceDetails{"$ev:localhost", json, true, "m.megolm.v1.aes-sha2"}));
    EXPECT_EQ(ui_->find("event-modal-card")->width(), 620);
    EXPECT_EQ(ui_->text("source-event-id"), "$ev:localhost");
    EXPECT_EQ(ui_->text("source-note"), "Расшифровано · m.megolm.v1.aes-sha2");
    auto* box = ui_->find("source-json");
    ASSERT_TRUE(box);
    // A long line does not wrap: the box scrolls sideways.
    EXPECT_GT(box->property("contentWidth").toReal(), box->width());
    EXPECT_TRUE(ui_->find_by_text("  \"type\": \"m.room.message\",", box));
    ui_->shoot("event-source");

    EXPECT_EQ(ui_->text("source-copy"), "Копировать");
    ASSERT_TRUE(ui_->click("source-copy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), json);
    EXPECT_EQ(ui_->text("source-copy"), "Скопировано");
    // Presses inside the card stay there; one outside closes.
    ASSERT_TRUE(ui_->click("source-json"));
    EXPECT_TRUE(closed_->isEmpty());
    ui_->click_at({5, 5});
    EXPECT_EQ(closed_->size(), 1);
    ASSERT_TRUE(ui_->click("modal-close"));
    EXPECT_EQ(closed_->size(), 2);

    // A new modal starts with "Копировать" again; a plain event shows no note.
    open(EventDetails(EventSourceDetails{"$p:localhost", "{}", false, ""}));
    EXPECT_EQ(ui_->text("source-copy"), "Копировать");
    EXPECT_FALSE(ui_->shown("source-note"));
}

}  // namespace
