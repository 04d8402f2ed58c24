// The poll composer offscreen over a real room timeline: what a person types and switches is
// read back from the server as the exact poll start content.
#include <QSignalSpy>
#include <QTest>

#include "dialogs_fixture.h"
#include "ui/dialogs/poll/poll_composer.h"

using kivo::ui::dialogs::PollComposer;
using json = nlohmann::ordered_json;

namespace {

// Runs the poll composer on the timeline of a room that alice's client has really joined, and
// checks the poll start event that the server ends up with. open() sets up the chain in a fixed
// order: bob creates the room and invites alice, her second login joins, her client sees the room
// as joined, and only then are the timeline, the composer and the dialog made. Tests fill the form
// by keyboard or by calling the composer, press create and wait for polls() to return something.
// TearDown releases the drawn dialog before the composer it is bound to.
class PollComposerTest : public kivo::test::DialogTest {
protected:
    void TearDown() override {
        ui_.reset();
        composer_.reset();
        DialogTest::TearDown();
    }
    void open() {
        room_ = create_room(bob_.access_token, {{"name", "Опросы"}, {"invite", json::array({alice_})}});
        join(alice2_.access_token, room_);
        // The join went through the other login, so this client learns of it by sync. Opening the
        // timeline sooner would ask for a room that it does not know as joined.
        ASSERT_TRUE(client_sees(room_, mx::RoomState::Joined));
        auto timeline = open_timeline(room_);
        ASSERT_TRUE(timeline);
        composer_ = std::make_unique<PollComposer>(rt(), timeline);
        closed_ = std::make_unique<QSignalSpy>(composer_.get(), &PollComposer::closed);
        show("qrc:/Kivo/Ui/Dialogs/Poll/PollComposer.qml", composer_.get());
    }
    // Asks the server anew at each call, so it can be polled until the sent event has arrived.
    std::vector<json> polls() { return events_of_type(room_, "org.matrix.msc3381.poll.start"); }

    std::string room_;
    std::unique_ptr<PollComposer> composer_;
    std::unique_ptr<QSignalSpy> closed_;
};

TEST_F(PollComposerTest, TypedByKeyboardAndSentExactly) {
    open();
    EXPECT_EQ(ui_->focused_name(), "poll-question");
    // With just two answer rows none can be removed; the button appears once there is a third.
    EXPECT_FALSE(ui_->shown("poll-remove-1"));
    ui_->type("  Куда едем? ");
    ui_->key(Qt::Key_Return);
    EXPECT_EQ(ui_->focused_name(), "poll-option-1");
    ui_->type("Лес");
    ui_->key(Qt::Key_Return);
    EXPECT_EQ(ui_->focused_name(), "poll-option-2");
    ui_->type(" ");
    ui_->key(Qt::Key_Return);  // a last row of white space adds nothing
    EXPECT_EQ(composer_->options()->count(), 2);
    // A question and one real answer are not enough: the row with the space does not count as a
    // second answer.
    EXPECT_FALSE(composer_->can_create());
    // The add button appends a row and moves there; row 2 holds only a space and is not sent.
    ASSERT_TRUE(ui_->click("poll-add"));
    EXPECT_EQ(ui_->focused_name(), "poll-option-3");
    ui_->type(" Море ");
    EXPECT_TRUE(ui_->shown("poll-remove-1"));
    ASSERT_TRUE(ui_->click("poll-multiple"));
    ASSERT_TRUE(ui_->click("poll-hidden"));
    ui_->shoot("poll-composer");
    ASSERT_TRUE(composer_->can_create());
    ASSERT_TRUE(ui_->click("poll-create"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !polls().empty(); }, 20000));
    EXPECT_EQ(closed_->size(), 1);
    // Compared as text, so the key order counts too. Rows 1 and 3 are sent as a1 and a2: answer
    // ids are numbered over the rows that hold text, not taken from the rows. max_selections is 2
    // because multiple choice allows as many as there are answers.
    EXPECT_EQ(polls()[0]["content"].dump(),
              R"({"org.matrix.msc3381.poll.start":{"question":{"org.matrix.msc1767.text":"Куда едем?"},)"
              R"("kind":"org.matrix.msc3381.poll.undisclosed","max_selections":2,"answers":[)"
              R"({"id":"a1","org.matrix.msc1767.text":"Лес"},{"id":"a2","org.matrix.msc1767.text":"Море"}]},)"
              R"("org.matrix.msc1767.text":"Куда едем?\n1. Лес\n2. Море"})");
}

TEST_F(PollComposerTest, TwentyAnswersAtMostAndOneSelectionByDefault) {
    open();
    composer_->set_question("Число?");
    // The form starts with two rows, so 18 of the 30 calls add one and the rest do nothing once
    // there are 20.
    for (int i = 0; i < 30; ++i) composer_->add_option(false);
    EXPECT_EQ(composer_->options()->count(), 20);
    EXPECT_FALSE(ui_->shown("poll-add"));
    for (int id = 1; id <= 20; ++id) composer_->set_option_text(id, QString::number(id));
    // Removing by id keeps the others' ids.
    ASSERT_TRUE(ui_->click("poll-remove-2"));
    EXPECT_FALSE(ui_->shown("poll-remove-2"));
    EXPECT_TRUE(ui_->shown("poll-add"));
    EXPECT_TRUE(ui_->shown("poll-remove-3"));
    composer_->add_option(true);  // the add button now lies below the scrolled area
    EXPECT_TRUE(ui_->shown("poll-remove-21"));
    EXPECT_EQ(ui_->focused_name(), "poll-option-21");
    composer_->set_option_text(21, "21");
    ASSERT_TRUE(ui_->click("poll-create"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !polls().empty(); }, 20000));
    const json start = polls()[0]["content"]["org.matrix.msc3381.poll.start"];
    EXPECT_EQ(start["kind"], "org.matrix.msc3381.poll.disclosed");
    EXPECT_EQ(start["max_selections"], 1);
    ASSERT_EQ(start["answers"].size(), 20u);
    // Row 3 is now the second answer, so its text "3" goes out under the id a2; in the same way
    // row 21 becomes a20.
    EXPECT_EQ(start["answers"][1], (json{{"id", "a2"}, {"org.matrix.msc1767.text", "3"}}));
    EXPECT_EQ(start["answers"][19], (json{{"id", "a20"}, {"org.matrix.msc1767.text", "21"}}));
}

TEST_F(PollComposerTest, ASendThatFailsKeepsTheInputAndCreateIsDimmedWhenRefused) {
    open();
    ASSERT_TRUE(ui_->click("poll-create"));  // nothing typed: ignored
    EXPECT_FALSE(composer_->busy());
    // The button stays clickable while refused and only looks dimmed, hence the check on opacity.
    // The bounds 0.6 and 0.8 tell the two looks apart without fixing exact values.
    EXPECT_LT(ui_->find("poll-create")->opacity(), 0.6);
    composer_->set_question(QString(341, QChar(u'я')));
    EXPECT_TRUE(composer_->question_too_long());
    composer_->set_question("Да?");
    composer_->set_option_text(1, "Да");
    composer_->set_option_text(2, "Нет");
    EXPECT_GT(ui_->find("poll-create")->opacity(), 0.8);
    // Alice has left the room behind the timeline's back: the send is refused.
    call("POST", std::string(kApi) + "rooms/" + kivo::test::encode_segment(room_) + "/leave", json::object(),
         alice2_.access_token);
    // Waits until the client knows that alice has left, so that the send below is sure to be
    // refused.
    ASSERT_TRUE(client_sees(room_, mx::RoomState::Left));
    ASSERT_TRUE(ui_->click("poll-create"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return !composer_->busy(); }, 20000));
    EXPECT_TRUE(composer_->error().startsWith("Не удалось создать голосование: ")) << composer_->error().toStdString();
    EXPECT_TRUE(ui_->shown("poll-error"));
    EXPECT_TRUE(closed_->isEmpty());
    EXPECT_EQ(composer_->question(), "Да?");
    // Nothing typed is lost and create is available again, so the user can simply retry.
    EXPECT_TRUE(composer_->can_create());
    EXPECT_TRUE(polls().empty());
}

TEST_F(PollComposerTest, EscapeCancelCloseAndScrimCloseButNotAPressInside) {
    open();
    ASSERT_TRUE(ui_->click("poll-scroll"));
    EXPECT_TRUE(closed_->isEmpty());
    ui_->key(Qt::Key_Escape);
    // The composer only signals that it wants to close, and here nobody takes the dialog away. One
    // dialog can therefore serve all four ways, and the count grows to 4.
    EXPECT_EQ(closed_->size(), 1);
    ASSERT_TRUE(ui_->click("poll-cancel"));
    ASSERT_TRUE(ui_->click("poll-close"));
    ui_->click_at({5, 5});
    EXPECT_EQ(closed_->size(), 4);
}

}  // namespace
