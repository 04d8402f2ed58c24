#include "ui/room/composer_controller.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "support/qt_wait.h"

using namespace kivo::ui::room;
namespace content = kivo::content;

namespace {

// The room view as the composer sees it: records sends and typing notices.
class FakeHost : public ComposerHost {
public:
    bool has_timeline() const override { return timeline; }
    bool send_on_enter() const override { return enter_sends; }
    void send_text(OutgoingText message) override { sent.push_back(std::move(message)); }
    void send_typing(bool typing) override { typing_notices.push_back(typing); }
    void return_to_live_timeline() override { ++returns; }
    const content::MessageEntry* last_editable_message() const override { return editable ? &*editable : nullptr; }

    bool timeline = true;
    bool enter_sends = true;
    std::vector<OutgoingText> sent;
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
    EXPECT_EQ(composer_.target_title(), QStringLiteral("Ответ: Боб"));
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
