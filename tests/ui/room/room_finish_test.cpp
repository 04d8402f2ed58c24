// The room screen against tools/homeserver: ending a poll, the hover bar's reaction picker, the way
// back to the newest messages, the header beside a side panel and the settings that take effect at
// once, each read back from the screen or from what reached the server.
#include "ui/room/room_view.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "backend/polls.h"
#include "media/link_preview_store.h"
#include "room_server_fixture.h"

using namespace room_server_test;

namespace {

constexpr int kHistory = 60;

// "Наша": a short room of Alice's. "Лента": a long one, taller than the screen.
json seed() {
    json history = json::array();
    for (int i = 0; i < kHistory; ++i)
        history.push_back({{"sender", "bob"}, {"body", "строка " + std::to_string(i)}, {"ago_ms", 900000 - i}});
    json ours = our_room("моё");
    // A link of Bob's, for the link-preview switch.
    ours["messages"].insert(ours["messages"].begin() + 1,
                            json{{"sender", "bob"}, {"body", "смотри https://example.org/kivo"}, {"ago_ms", 8500}});
    return {{"users", alice_and_bob()},
            {"rooms", {ours, {{"name", "Лента"}, {"creator", "bob"}, {"members", {"alice"}}, {"messages", history}}}}};
}

class RoomFinishTest : public RoomServerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_server(seed()));
        // Alice on a second device of hers, to start polls as the room view's own user.
        alice_ = server_->login("alice", kPassword, "SECOND");
        ASSERT_NO_FATAL_FAILURE(sign_in());
    }

    std::string send(const kivo::test::RegisteredUser& user, const std::string& room, const std::string& type,
                     const json& content) {
        static int txn = 0;
        return as(user, "PUT", room_path(rooms_.at(room)) + "/send/" + type + "/f" + std::to_string(++txn), content)
            .body.value("event_id", "");
    }
    std::string poll(const std::string& question, std::uint64_t max) {
        auto start = kivo::backend::poll_start_content(question, {"Чай", "Кофе", "Компот"}, max,
                                                       kivo::backend::PollKind::Disclosed);
        EXPECT_TRUE(start);
        return send(alice_, "Наша", "org.matrix.msc3381.poll.start", *start);
    }

    QString wait_row(const std::function<QString()>& row) {
        QString id;
        EXPECT_TRUE(wait_until([&] { return !(id = row()).isEmpty() && screen_->wait_shown("row-" + id, 100); },
                               kServerWaitMs));
        return id;
    }
    QQuickItem* list() const { return screen_->find("timeline"); }
    // The element lies inside the list's viewport, where a person can click it.
    bool in_view(const QString& name) const {
        auto* it = screen_->find(name);
        if (it == nullptr || !it->isVisible()) return false;
        kivo::test::polish_chain(it);  // as the next frame lays it out
        const QRectF box = it->mapRectToItem(list(), it->boundingRect());
        return box.top() >= 0 && box.bottom() <= list()->height();
    }
    bool at_latest() const { return list()->property("atLatest").toBool(); }
    // Scrolls to the oldest loaded rows, as a person dragging the list up would.
    void scroll_up() {
        list()->setProperty("following", false);
        QMetaObject::invokeMethod(list(), "positionViewAtEnd");
    }

    kivo::test::RegisteredUser alice_;
};

}  // namespace

// "Завершить" asks first; cancel sends nothing; confirm sends one end event with the question in
// its text, and the card shows the poll as ended once the server's copy comes back.
TEST_F(RoomFinishTest, EndingAPollAsksThenSendsTheEndOnce) {
    const std::string event = poll("Чай или кофе?", 1);
    ASSERT_FALSE(event.empty());
    open_screen("Наша");
    const QString row = wait_row([&] { return row_of_event(event); });
    ASSERT_FALSE(row.isEmpty());
    record(std::string(kApi) + "rooms/");

    ASSERT_TRUE(screen_->click("poll-end-" + row));
    ASSERT_TRUE(screen_->wait_shown("poll-end-confirm-" + row));
    ASSERT_TRUE(screen_->click("poll-end-cancel-" + row));
    ASSERT_TRUE(screen_->wait_gone("poll-end-confirm-" + row));
    // The card shrank back; the list keeps its newest row in view.
    ASSERT_TRUE(wait_until([&] { return in_view("poll-end-" + row) && at_latest(); }));

    ASSERT_TRUE(screen_->click("poll-end-" + row));
    ASSERT_TRUE(screen_->wait_shown("poll-end-ok-" + row));
    ASSERT_TRUE(screen_->click("poll-end-ok-" + row));
    EXPECT_FALSE(screen_->shown("poll-end-confirm-" + row));  // closed at once
    ASSERT_TRUE(
        wait_until([&] { return screen_->text("poll-status-" + row) == "Голосование завершено"; }, kServerWaitMs));
    EXPECT_FALSE(screen_->shown("poll-end-" + row));
    const auto ends = requests("/send/org.matrix.msc3381.poll.end/");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["json"]["org.matrix.msc1767.text"], "Голосование завершено: Чай или кофе?");
    EXPECT_EQ(ends[0]["json"]["m.relates_to"]["event_id"], event);
    EXPECT_TRUE(view_->notice().isEmpty()) << view_->notice().toStdString();
}

// A refused end leaves the poll open and says so; a vote past the limit says the limit with its word.
TEST_F(RoomFinishTest, ARefusedEndLeavesThePollOpenAndTheLimitIsNamed) {
    const std::string event = poll("Что взять?", 2);
    ASSERT_FALSE(event.empty());
    open_screen("Наша");
    record(std::string(kApi) + "rooms/");
    const QString row = wait_row([&] { return row_of_event(event); });
    ASSERT_FALSE(row.isEmpty());

    ASSERT_TRUE(screen_->click("poll-" + row + "-0"));
    ASSERT_TRUE(screen_->click("poll-" + row + "-1"));
    ASSERT_TRUE(screen_->click("poll-" + row + "-2"));
    EXPECT_EQ(view_->notice(), QStringLiteral("Можно выбрать не больше 2 вариантов — снимите отметку с другого"));
    // Both votes reached the server before the end is refused.
    ASSERT_TRUE(
        wait_until([&] { return requests("/send/org.matrix.msc3381.poll.response/").size() >= 2; }, kServerWaitMs));

    refuse_next_send("Наша");
    ASSERT_TRUE(screen_->click("poll-end-" + row));
    ASSERT_TRUE(screen_->wait_shown("poll-end-ok-" + row));
    ASSERT_TRUE(screen_->click("poll-end-ok-" + row));
    ASSERT_TRUE(
        wait_until([&] { return view_->notice().startsWith("Не удалось завершить голосование: "); }, kServerWaitMs))
        << view_->notice().toStdString();
    EXPECT_EQ(screen_->text("notice"), view_->notice());
    EXPECT_EQ(screen_->text("poll-status-" + row), QStringLiteral("Можно выбрать до 2 вариантов"));
    EXPECT_TRUE(screen_->shown("poll-end-" + row));
}

// The hover bar's react button opens the picker for that message above the button, its right edge
// 44 px right of it; an emoji chosen there reacts to the message.
TEST_F(RoomFinishTest, TheHoverBarsReactButtonOpensThePickerForTheMessage) {
    open_screen("Наша", {1100, 800});
    const QString row = wait_row([&] { return row_of_text("привет"); });
    ASSERT_FALSE(row.isEmpty());
    screen_->hover("row-" + row);
    ASSERT_TRUE(screen_->wait_shown("react-" + row));
    auto* button = screen_->find("react-" + row);
    const QPointF anchor = button->mapToScene(QPointF(button->width() / 2, button->height()));
    record(std::string(kApi) + "rooms/");
    ASSERT_TRUE(screen_->click("react-" + row));
    ASSERT_TRUE(wait_until([&] { return view_->emoji_picker() != nullptr; }));
    EXPECT_TRUE(view_->emoji_picker()->reaction());
    ASSERT_TRUE(screen_->wait_shown("emoji-picker-surface"));
    auto* surface = screen_->find("emoji-picker-surface");
    auto* picker = view_->emoji_picker();
    EXPECT_NEAR(picker->opened_at().x(), anchor.x(), 0.5);
    EXPECT_NEAR(picker->opened_at().y(), anchor.y(), 0.5);
    screen_->shoot("reaction-picker-from-row");
    // From a fixed point in this 1100×800 window the surface lands on these corners.
    const struct {
        const char* what;
        QPointF at;
        QPointF corner;
    } places[] = {
        {"above, right edge 44 px past the point", {1000, 780}, {696, 370}},
        {"high up: below the point, kept 8 px in", {300, 150}, {8, 174}},
        {"near the right edge: kept inside", {1090, 600}, {744, 190}},
    };
    for (const auto& p : places) {
        picker->set_opened_at(p.at);
        EXPECT_TRUE(wait_until([&] { return (surface->mapToScene(QPointF(0, 0)) - p.corner).manhattanLength() < 1; },
                               kServerWaitMs))
            << p.what << ": " << surface->mapToScene(QPointF(0, 0)).x() << ","
            << surface->mapToScene(QPointF(0, 0)).y();
    }
    picker->set_opened_at(anchor);

    ASSERT_TRUE(screen_->wait_shown("e1-0"));
    const QString emoji = screen_->find("e1-0")->property("text").toString();
    ASSERT_FALSE(emoji.isEmpty());
    ASSERT_TRUE(screen_->click("e1-0"));
    ASSERT_TRUE(wait_until([&] { return !requests("/send/m.reaction/").empty(); }, kServerWaitMs));
    const auto reaction = requests("/send/m.reaction/").front()["json"];
    EXPECT_EQ(reaction["m.relates_to"]["event_id"], view_->message_of(row)->event_id->str());
    EXPECT_EQ(reaction["m.relates_to"]["key"], emoji.toStdString());
    EXPECT_EQ(view_->emoji_picker(), nullptr);  // a reaction closes it
}

// Scrolled up, the round button shows with the room's unread count; a click, End on the list and
// a message sent from the composer each bring the newest row back into view.
TEST_F(RoomFinishTest, TheJumpButtonAndTheWayBackToTheNewest) {
    open_screen("Лента");
    ASSERT_FALSE(wait_row([&] { return row_of_text("строка " + std::to_string(kHistory - 1)); }).isEmpty());
    ASSERT_TRUE(
        wait_until([&] { return list()->property("contentHeight").toDouble() > list()->height() * 2; }, kServerWaitMs));
    EXPECT_TRUE(at_latest());
    EXPECT_FALSE(screen_->shown("jump"));

    scroll_up();
    ASSERT_TRUE(screen_->wait_shown("jump"));
    EXPECT_FALSE(view_->at_end());  // nothing is marked read while the reader is up in history
    EXPECT_FALSE(screen_->shown("jump-badge"));
    auto unread = entry_;
    unread.unread_messages = 3;
    unread.unread_notifications = 7;
    view_->set_room(unread);
    ASSERT_TRUE(screen_->wait_shown("jump-badge"));
    EXPECT_EQ(screen_->text("jump-badge-text"), QStringLiteral("7"));
    auto* jump = screen_->find("jump");
    const QRectF box = jump->mapRectToItem(list(), jump->boundingRect());
    EXPECT_DOUBLE_EQ(box.width(), 40);
    EXPECT_DOUBLE_EQ(list()->width() - box.right(), 20);
    EXPECT_DOUBLE_EQ(list()->height() - box.bottom(), 10);
    screen_->shoot("jump-button-badge");

    ASSERT_TRUE(screen_->click("jump"));
    ASSERT_TRUE(wait_until([&] { return at_latest(); }));
    EXPECT_TRUE(screen_->wait_gone("jump"));
    EXPECT_TRUE(view_->at_end());

    scroll_up();
    ASSERT_TRUE(screen_->wait_shown("jump"));
    list()->forceActiveFocus();
    screen_->key(Qt::Key_End);
    ASSERT_TRUE(wait_until([&] { return at_latest(); }));

    scroll_up();
    ASSERT_TRUE(screen_->wait_shown("jump"));
    view_->composer()->set_text(QStringLiteral("вернулся"));
    screen_->find("composer-input")->forceActiveFocus();
    screen_->key(Qt::Key_Return);
    const QString mine = wait_row([&] { return row_of_text("вернулся"); });
    ASSERT_FALSE(mine.isEmpty());
    ASSERT_TRUE(wait_until([&] { return at_latest(); }, kServerWaitMs));
    EXPECT_FALSE(screen_->shown("jump"));
}

// The header's buttons end 158 px from its edge alone and 20 px beside the side panel or the search.
TEST_F(RoomFinishTest, TheHeaderEndsBesideTheSidePanel) {
    prefs_->set_show_members(false);
    open_screen("Наша");
    auto* info = screen_->find("info");
    auto* header = info->parentItem()->parentItem();
    const auto gap = [&] { return header->width() - info->mapRectToItem(header, info->boundingRect()).right(); };
    ASSERT_FALSE(view_->info_panel_open());
    EXPECT_DOUBLE_EQ(gap(), 158);
    view_->toggle_info_panel();
    ASSERT_TRUE(wait_until([&] { return gap() == 20; })) << gap();
    view_->toggle_info_panel();
    ASSERT_TRUE(wait_until([&] { return gap() == 158; })) << gap();
    view_->toggle_room_search();
    ASSERT_TRUE(wait_until([&] { return gap() == 20; })) << gap();
}

// Turning off state events, read receipts and link previews in the settings takes them off the open
// room at once, and turning them on brings them back. Link previews off, a new link is not fetched.
TEST_F(RoomFinishTest, SettingsTakeEffectInTheOpenRoom) {
    using kivo::media::link_card::LinkPreviewStore;
    // The pages come from here, on the fetch's own thread: each address asked for is written down.
    struct Pages {
        std::mutex lock;
        std::vector<std::string> asked;
        std::size_t count(const std::string& url) {
            std::lock_guard hold(lock);
            return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), url));
        }
    };
    auto pages = std::make_shared<Pages>();
    LinkPreviewStore::reset_for_tests();
    LinkPreviewStore::ensure(owner_.handle());
    LinkPreviewStore::instance()->set_fetch_for_tests([pages](const std::string& url) {
        std::lock_guard hold(pages->lock);
        pages->asked.push_back(url);
        return std::optional<kivo::media::LinkPreview>(
            kivo::media::LinkPreview{url, "Пример", "Страница", std::nullopt, nullptr});
    });
    struct StoreReset {
        ~StoreReset() { LinkPreviewStore::reset_for_tests(); }
    } store_reset;
    prefs_->toggle_flag(&kivo::prefs::Prefs::link_previews);  // on when the room opens

    open_screen("Наша");
    const QString mine = wait_row([&] { return row_of_text("моё"); });
    ASSERT_FALSE(mine.isEmpty());
    const QString linked = wait_row([&] { return row_of_text("смотри https://example.org/kivo"); });
    ASSERT_TRUE(screen_->wait_shown("link-" + linked));
    EXPECT_EQ(pages->count("https://example.org/kivo"), 1U);
    // Bob has read Alice's message: its receipts show under it.
    ASSERT_EQ(
        as(bob_, "POST",
           room_path(rooms_.at("Наша")) + "/receipt/m.read/" + encode_segment(view_->message_of(mine)->event_id->str()),
           json::object())
            .status,
        200);
    ASSERT_TRUE(screen_->wait_shown("receipts-" + mine));
    ASSERT_TRUE(wait_until([&] { return !screen_->find_all("state-").empty(); }, kServerWaitMs));
    const auto states = screen_->find_all("state-").size();

    using P = kivo::prefs::Prefs;
    const struct {
        kivo::prefs::FlagSelector flag;
        std::function<bool()> shown;
    } switches[] = {
        {&P::show_state_events, [&] { return !screen_->find_all("state-").empty(); }},
        {&P::show_receipts, [&] { return screen_->shown("receipts-" + mine); }},
        {&P::link_previews, [&] { return screen_->shown("link-" + linked); }},
    };
    for (const auto& s : switches) {
        prefs_->toggle_flag(s.flag);
        view_->apply_prefs();
        EXPECT_TRUE(wait_until([&] { return !s.shown(); }));
        prefs_->toggle_flag(s.flag);
        view_->apply_prefs();
        EXPECT_TRUE(wait_until([&] { return s.shown(); }));
    }
    EXPECT_EQ(screen_->find_all("state-").size(), states);

    // Off, a link that arrives shows as text and nobody asks for its page; on, its card comes.
    prefs_->toggle_flag(&P::link_previews);
    view_->apply_prefs();
    const std::string later = "https://example.org/later";
    send(bob_, "Наша", "m.room.message", {{"msgtype", "m.text"}, {"body", "и ещё " + later}});
    const QString second = wait_row([&] { return row_of_text("и ещё " + later); });
    ASSERT_FALSE(second.isEmpty());
    QCoreApplication::processEvents();  // a fetch asked for while drawing the row starts here
    EXPECT_EQ(LinkPreviewStore::instance()->state(later), nullptr);
    EXPECT_FALSE(screen_->shown("link-" + second));
    prefs_->toggle_flag(&P::link_previews);
    view_->apply_prefs();
    EXPECT_TRUE(screen_->wait_shown("link-" + second));
    EXPECT_EQ(pages->count(later), 1U);
    EXPECT_EQ(pages->count("https://example.org/kivo"), 1U);  // the first page was kept
}
