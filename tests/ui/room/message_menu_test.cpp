// The message menu, the header's notification menu, link clicks and reaction tooltips on the real
// room screen against tools/homeserver, with what reached the server read back from its record.
#include "ui/room/room_view.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <functional>

#include "matrix/client/client.h"
#include "matrix/core/json.h"
#include "room_server_fixture.h"

using kivo::ui::room::RoomMenus;
using kivo::ui::room::RoomViewEvent;
using namespace room_server_test;

namespace {

// "Наша": Alice's own room. "Чужая": Bob's room, Alice is a member.
json seed() {
    return {{"users", alice_and_bob()},
            {"rooms",
             {our_room("моё\nвторая строка"),
              {{"name", "Чужая"},
               {"creator", "bob"},
               {"members", {"alice"}},
               {"messages", {{{"sender", "bob"}, {"body", "слово Боба"}, {"ago_ms", 7000}}}}}}}};
}

class MessageMenuTest : public RoomServerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_server(seed()));
        ASSERT_NO_FATAL_FAILURE(sign_in());
    }

    // Asks at most every 50 ms: a request per loop round would crowd out the client's own.
    static bool polled(const std::function<bool()>& done) {
        QElapsedTimer clock;
        clock.start();
        qint64 asked = -50;
        return wait_until(
            [&] {
                if (clock.elapsed() - asked < 50) return false;
                asked = clock.elapsed();
                return done();
            },
            kServerWaitMs);
    }
    bool sent(const std::string& part, const std::string& method = {}) {
        return polled([&] { return !requests(part, method).empty(); });
    }

    // The room on the screen once its members are in: they decide who may moderate.
    void open_room(const std::string& room, kivo::ui::room::RoomViewOptions options = {}) {
        ASSERT_NO_FATAL_FAILURE(open_screen(room, {900, 640}, std::move(options)));
        ASSERT_TRUE(wait_until([&] { return view_->members().size() == 2; }, kServerWaitMs));
    }
    const kivo::content::MessageEntry* message(const std::string& text) const {
        for (const auto& row : view_->rows())
            if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                if (m->entry->plain_text && m->entry->plain_text->str() == text) return m->entry.get();
        return nullptr;
    }
    bool shows(const std::string& text) {
        return wait_until([&] { return message(text) && message(text)->event_id; }, kServerWaitMs);
    }
    // A right press on the message's row opens its menu.
    // A person clicks a menu once it is drawn, with its entries laid out inside it: a click aimed at
    // an entry before that lands outside the still empty surface and closes the menu.
    bool laid_out(const QString& menu, const QString& entry) {
        return wait_until(
            [&] {
                auto* surface = screen_->find(menu);
                if (!surface || surface->height() <= 12) return false;  // 12: the padding alone
                if (entry.isEmpty()) return true;
                auto* item = screen_->find(entry);
                if (!item) return false;
                const QRectF outer = surface->mapRectToScene(QRectF(0, 0, surface->width(), surface->height()));
                return outer.contains(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
            },
            5000);
    }
    bool menu_on(const std::string& text) {
        const auto row = row_of_text(text);
        if (row.isEmpty() || !screen_->wait_shown("row-" + row)) return false;
        screen_->click("row-" + row, Qt::RightButton);
        if (!screen_->wait_shown("message-menu", 5000) || view_->menus()->item_id() != row) return false;
        return laid_out("message-menu", {});
    }

    // The client's local echoes of a room, read on the client thread.
    std::vector<mx::LocalEcho> echoes(const std::string& room) {
        std::optional<std::vector<mx::LocalEcho>> out;
        QObject holder;
        kivo::view_task(&holder, [&]() -> kivo::ViewCoroutine {
            auto job = [client = session_->client, room]() -> QCoro::Task<std::vector<mx::LocalEcho>> {
                co_return client->send_queue().for_room(room)->local_echoes();
            };
            auto task = owner_.handle().spawn(std::move(job));
            out = co_await std::move(task);
        });
        EXPECT_TRUE(wait_until([&] { return out.has_value(); }, kServerWaitMs));
        return out.value_or(std::vector<mx::LocalEcho>{});
    }
    // The event id the server gave the reaction `key`, while its echo still waits for sync.
    std::string sent_reaction(const std::string& room, const std::string& key) {
        for (const auto& e : echoes(room)) {
            const auto* relation = mx::get_object(e.content, "m.relates_to");
            if (e.event_type == "m.reaction" && relation && mx::get_string(*relation, "key") == key &&
                e.state.kind == mx::EventSendState::Kind::Sent && e.state.event_id)
                return *e.state.event_id;
        }
        return {};
    }
};

}  // namespace

// Copy, react, pin and delete from the menu, each checked where it lands.
TEST_F(MessageMenuTest, EntriesDoWhatTheySayAtTheServer) {
    open_room("Наша");
    ASSERT_TRUE(shows("привет"));
    const std::string hello_event = message("привет")->event_id->str();
    record(std::string(kApi) + "rooms/");
    ASSERT_TRUE(wait_until([&] { return view_->can_pin(); }, kServerWaitMs));

    ASSERT_TRUE(menu_on("привет"));
    for (const char* id : {"m-reply", "m-copy", "m-pin", "m-readers", "m-source", "m-delete", "quick-0"})
        EXPECT_TRUE(screen_->shown(id)) << id;
    EXPECT_FALSE(screen_->shown("m-edit"));        // Bob's message
    EXPECT_EQ(screen_->find("m-quote"), nullptr);  // quoting is not among the menu's entries
    EXPECT_EQ(screen_->find("m-delete")->property("label").toString(), QStringLiteral("Удалить как модератор"));
    EXPECT_EQ(screen_->find("m-pin")->property("label").toString(), QStringLiteral("Закрепить"));
    screen_->shoot("message-menu");

    QGuiApplication::clipboard()->setText(QStringLiteral("прежнее"));
    screen_->click("m-copy");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("привет"));
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::None);
    EXPECT_EQ(screen_->focused_name(), QStringLiteral("composer-input"));  // the keyboard goes back

    ASSERT_TRUE(menu_on("привет"));
    const QString first_quick = view_->menus()->quick_reactions().value(0);
    EXPECT_EQ(first_quick, QStringLiteral("👍"));  // no recent emoji yet: the defaults
    screen_->click("quick-0");
    ASSERT_TRUE(sent("/send/m.reaction/"));
    const auto reaction = requests("/send/m.reaction/").front()["json"];
    EXPECT_EQ(reaction["m.relates_to"]["rel_type"], "m.annotation");
    EXPECT_EQ(reaction["m.relates_to"]["event_id"], hello_event);
    EXPECT_EQ(reaction["m.relates_to"]["key"], "👍");

    ASSERT_TRUE(menu_on("привет"));
    screen_->click("m-pin");
    // The pinned list is read before it is written: the write is what counts.
    ASSERT_TRUE(sent("/state/m.room.pinned_events", "PUT"));
    EXPECT_EQ(requests("/state/m.room.pinned_events", "PUT").front()["json"]["pinned"], json::array({hello_event}));
    ASSERT_TRUE(wait_until([&] { return view_->pins()->count() == 1; }, kServerWaitMs));
    ASSERT_TRUE(menu_on("привет"));
    EXPECT_EQ(screen_->find("m-pin")->property("label").toString(), QStringLiteral("Открепить"));

    // Deleting asks once more; "Отмена" sends nothing.
    screen_->click("m-delete");
    ASSERT_TRUE(screen_->wait_shown("m-delete-ok", 5000));
    EXPECT_FALSE(screen_->shown("m-copy"));
    screen_->shoot("message-menu-delete");
    screen_->click("m-delete-cancel");
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::None);
    QTest::qWait(300);
    EXPECT_TRUE(requests("/redact/").empty());
    ASSERT_TRUE(menu_on("привет"));
    screen_->click("m-delete");
    screen_->click("m-delete-ok");
    ASSERT_TRUE(sent("/redact/"));
    EXPECT_NE(requests("/redact/").front()["path"].get<std::string>().find(encode_segment(hello_event)),
              std::string::npos);
    ASSERT_TRUE(wait_until([&] { return message("привет") == nullptr; }, kServerWaitMs));
    EXPECT_TRUE(view_->notice().isEmpty()) << view_->notice().toStdString();
}

// Keys on the open menu, and a member's menu on someone else's message.
TEST_F(MessageMenuTest, KeysOnTheOpenMenu) {
    open_room("Чужая");
    ASSERT_TRUE(shows("слово Боба"));
    ASSERT_TRUE(menu_on("слово Боба"));
    EXPECT_FALSE(screen_->shown("m-delete"));  // neither own nor a moderator
    EXPECT_FALSE(screen_->shown("m-pin"));     // no right to pin in Bob's room
    EXPECT_EQ(view_->role_count(), -1);
    EXPECT_FALSE(view_->can_manage_packs());

    screen_->key(Qt::Key_Delete);  // not allowed: the menu stays
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::Message);
    screen_->key(Qt::Key_R);  // without Control: nothing
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::Message);
    QGuiApplication::clipboard()->clear();
    screen_->key(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("слово Боба"));
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::None);

    ASSERT_TRUE(menu_on("слово Боба"));
    screen_->key(Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(view_->composer()->target_title(), QStringLiteral("Ответ: \u2068Bob Stone\u2069"));
    view_->composer()->cancel_reply_or_edit();

    view_->composer()->set_text(QStringLiteral("своё"));
    view_->composer()->send_message();
    ASSERT_TRUE(shows("своё"));
    ASSERT_TRUE(menu_on("своё"));
    EXPECT_EQ(screen_->find("m-delete")->property("label").toString(), QStringLiteral("Удалить"));
    screen_->key(Qt::Key_Up, Qt::ControlModifier);  // not a shortcut
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::Message);
    screen_->key(Qt::Key_Up);
    EXPECT_TRUE(view_->composer()->editing());
    EXPECT_EQ(view_->composer()->text(), QStringLiteral("своё"));
    view_->composer()->cancel_reply_or_edit();

    // Delete asks; Enter confirms.
    record(std::string(kApi) + "rooms/");
    ASSERT_TRUE(menu_on("своё"));
    screen_->key(Qt::Key_Delete);
    EXPECT_TRUE(view_->menus()->confirming_delete());
    screen_->key(Qt::Key_Return);
    ASSERT_TRUE(sent("/redact/"));
    ASSERT_TRUE(menu_on("слово Боба"));
    screen_->key(Qt::Key_Escape, Qt::ControlModifier);
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::None);
}

// A refused action says which one failed, also when the send queue refuses it after the action
// returned; a refused notification mode comes back to the old one.
TEST_F(MessageMenuTest, FailuresShowInTheNoticeLine) {
    open_room("Наша");
    ASSERT_TRUE(shows("привет"));
    ASSERT_EQ(server_
                  ->request("POST", "/_test/fail",
                            {{"method", "PUT"},
                             {"path_prefix", room_path(rooms_.at("Наша")) + "/redact/"},
                             {"count", 1},
                             {"status", 403},
                             {"errcode", "M_FORBIDDEN"}})
                  .status,
              200);
    ASSERT_TRUE(menu_on("привет"));
    screen_->click("m-delete");
    screen_->click("m-delete-ok");
    ASSERT_TRUE(wait_until([&] { return !view_->notice().isEmpty(); }, kServerWaitMs));
    EXPECT_TRUE(view_->notice().startsWith(QStringLiteral("Не удалось удалить: "))) << view_->notice().toStdString();
    EXPECT_NE(message("привет"), nullptr);

    // The header's menu: the chosen mode shows at once, the refusal puts the old one back.
    ASSERT_EQ(server_
                  ->request("POST", "/_test/fail",
                            {{"path_prefix", "/_matrix/client/v3/pushrules/"}, {"count", 20}, {"status", 500}})
                  .status,
              200);
    screen_->click("notify");
    ASSERT_TRUE(screen_->wait_shown("notify-menu", 5000));
    ASSERT_TRUE(laid_out("notify-menu", "notify-mode-3"));
    EXPECT_TRUE(screen_->find("notify-mode-0")->property("checked").toBool());
    screen_->shoot("notify-menu");
    // Each mode the room shows, in order: the click lets the event loop run, so the refusal may
    // already have put the old mode back by the time the click returns.
    std::vector<kivo::content::RoomNotifyMode> modes;
    QObject watching;  // ends the connection before `modes` goes
    QObject::connect(view_.get(), &RoomView::roomChanged, &watching, [&] {
        if (modes.empty() || modes.back() != view_->room().notify_mode) modes.push_back(view_->room().notify_mode);
    });
    screen_->click("notify-mode-3");
    EXPECT_FALSE(screen_->shown("notify-menu"));
    ASSERT_TRUE(wait_until(
        [&] { return view_->notice().startsWith(QStringLiteral("Режим уведомлений не изменился: ")); }, kServerWaitMs))
        << view_->notice().toStdString();
    using Mode = kivo::content::RoomNotifyMode;
    EXPECT_EQ(modes, (std::vector<Mode>{Mode::Muted, Mode::Default}));
    EXPECT_EQ(view_->room().notify_mode, Mode::Default);
    // A second press on the button closes its own menu instead of opening it again.
    screen_->click("notify");
    ASSERT_TRUE(screen_->wait_shown("notify-menu", 5000));
    screen_->click("notify");
    EXPECT_EQ(view_->menus()->open(), RoomMenus::Open::None);
}

// What the send queue refuses later names its action: a reaction, a message and an edit.
TEST_F(MessageMenuTest, QueueRefusalsNameTheirAction) {
    open_room("Наша");
    ASSERT_TRUE(shows("привет"));
    ASSERT_TRUE(shows("моё\nвторая строка"));
    const std::string send_path = room_path(rooms_.at("Наша")) + "/send/";
    struct Case {
        const char* name;
        const char* event_type;
        std::function<void()> act;
        QString prefix;
    };
    const std::vector<Case> cases{
        {"reaction", "m.reaction", [&] { view_->toggle_reaction(row_of_text("привет"), QStringLiteral("👍")); },
         QStringLiteral("Реакция не поставилась: ")},
        {"message", "m.room.message",
         [&] {
             view_->composer()->set_text(QStringLiteral("не уйдёт"));
             view_->composer()->send_message();
         },
         QStringLiteral("Не отправлено: ")},
        {"edit", "m.room.message",
         [&] {
             view_->start_edit(row_of_text("моё\nвторая строка"));
             ASSERT_TRUE(view_->composer()->editing());
             view_->composer()->set_text(QStringLiteral("моё, исправленное"));
             view_->composer()->send_message();
         },
         QStringLiteral("Не отправлено: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server_
                      ->request("POST", "/_test/fail",
                                {{"method", "PUT"},
                                 {"path_prefix", send_path + c.event_type + "/"},
                                 {"count", 1},
                                 {"status", 403},
                                 {"errcode", "M_FORBIDDEN"}})
                      .status,
                  200);
        QSignalSpy notices(view_.get(), &RoomView::noticeChanged);
        c.act();
        ASSERT_TRUE(wait_until([&] { return !notices.isEmpty(); }, kServerWaitMs));
        EXPECT_TRUE(view_->notice().startsWith(c.prefix)) << view_->notice().toStdString();
        EXPECT_GT(view_->notice().size(), c.prefix.size());  // the server's cause follows
    }
}

// An own reaction taken back after the server took it and before sync brought it back: the echo is
// the client's only copy, and the redaction names the event the server made of it. A refused
// redaction says so on the notice line.
TEST_F(MessageMenuTest, AReactionNotSyncedYetIsTakenBackByItsEventId) {
    open_room("Наша");
    ASSERT_TRUE(shows("привет"));
    const std::string room = rooms_.at("Наша");
    record(room_path(room) + "/redact/");
    struct Case {
        const char* key;
        bool refused;
    };
    int round = 0;
    for (const auto& c : {Case{"👍", false}, Case{"🔥", true}}) {
        SCOPED_TRACE(c.key);
        // The sync waiting now ends with Bob's message; the next one is held long enough for the
        // reaction to go out and be taken back before it answers.
        ASSERT_EQ(server_->request("POST", "/_test/delay", {{"path_prefix", std::string(kApi) + "sync"}, {"ms", 6000}})
                      .status,
                  200);
        const std::string wake = "пробуждение " + std::to_string(++round);
        bob("PUT", room_path(room) + "/send/m.room.message/wake" + std::to_string(round),
            {{"msgtype", "m.text"}, {"body", wake}});
        ASSERT_TRUE(shows(wake));
        if (c.refused) {
            ASSERT_EQ(server_
                          ->request("POST", "/_test/fail",
                                    {{"method", "PUT"},
                                     {"path_prefix", room_path(room) + "/redact/"},
                                     {"count", 1},
                                     {"status", 403},
                                     {"errcode", "M_FORBIDDEN"},
                                     {"error", "нельзя"}})
                          .status,
                      200);
        }

        view_->toggle_reaction(row_of_text("привет"), QString::fromUtf8(c.key));
        std::string reaction;
        ASSERT_TRUE(polled([&] { return !(reaction = sent_reaction(room, c.key)).empty(); }));
        // The server's own copy of it, under that id.
        const auto stored = bob("GET", room_path(room) + "/event/" + encode_segment(reaction), nullptr);
        ASSERT_EQ(stored.status, 200) << stored.raw.toStdString();
        EXPECT_EQ(stored.body["content"]["m.relates_to"]["key"], c.key);
        const auto own_reaction = [&] {
            const auto* m = message("привет");
            return m && std::any_of(m->reactions.begin(), m->reactions.end(),
                                    [&](const auto& r) { return r.own && r.key.view() == c.key; });
        };
        ASSERT_TRUE(own_reaction());
        QSignalSpy notices(view_.get(), &RoomView::noticeChanged);
        view_->toggle_reaction(row_of_text("привет"), QString::fromUtf8(c.key));
        ASSERT_TRUE(sent("/redact/" + encode_segment(reaction) + "/", "PUT"));
        EXPECT_EQ(sent_reaction(room, c.key), reaction) << "sync brought the reaction back too early";

        if (c.refused) {
            ASSERT_TRUE(wait_until([&] { return !notices.isEmpty(); }, kServerWaitMs));
            EXPECT_EQ(view_->notice().toStdString(),
                      "Реакция не поставилась: redact event: нельзя (M_FORBIDDEN, HTTP 403)");
            EXPECT_EQ(bob("GET", room_path(room) + "/event/" + encode_segment(reaction), nullptr)
                          .body["content"]["m.relates_to"]["key"],
                      c.key)
                << "the server still has it";
        } else {
            // Both come back with the held sync: the reaction is gone and nothing was refused.
            // The rows follow the client's echoes on the view's own thread, a turn or more later.
            ASSERT_TRUE(polled([&] { return echoes(room).empty(); }));
            EXPECT_TRUE(wait_until([&] { return !own_reaction(); }, kServerWaitMs));
            EXPECT_FALSE(bob("GET", room_path(room) + "/event/" + encode_segment(reaction), nullptr)
                             .body["content"]
                             .contains("m.relates_to"))
                << "redacted at the server";
            EXPECT_TRUE(view_->notice().isEmpty()) << view_->notice().toStdString();
        }
    }
}

// Readers and source go to MainView as the event modal's content; the creator's rights are known.
TEST_F(MessageMenuTest, DetailsForTheEventModal) {
    open_room("Наша");
    ASSERT_TRUE(shows("моё\nвторая строка"));
    ASSERT_TRUE(wait_until([&] { return view_->role_count() > 0; }, kServerWaitMs));
    EXPECT_TRUE(view_->can_manage_packs());
    const std::string mine = message("моё\nвторая строка")->event_id->str();
    bob("POST", room_path(rooms_.at("Наша")) + "/receipt/m.read/" + encode_segment(mine), json::object());
    ASSERT_TRUE(wait_until([&] { return !message("моё\nвторая строка")->readers.empty(); }, kServerWaitMs));

    QSignalSpy events(view_.get(), &RoomView::viewEvent);
    ASSERT_TRUE(menu_on("привет"));  // Bob's receipt sits on a later message: he read this one too
    screen_->click("m-readers");
    ASSERT_EQ(events.size(), 1);
    auto event = events.takeFirst().at(0).value<RoomViewEvent>();
    EXPECT_EQ(event.kind, RoomViewEvent::Kind::OpenEventDetails);
    ASSERT_TRUE(event.details);
    const auto& readers = std::get<std::vector<kivo::ui::room::ReaderRow>>(*event.details);
    ASSERT_EQ(readers.size(), 0u);  // Bob sent it: his own receipt is not listed

    ASSERT_TRUE(menu_on("моё\nвторая строка"));
    screen_->click("m-readers");
    ASSERT_EQ(events.size(), 1);
    event = events.takeFirst().at(0).value<RoomViewEvent>();
    const auto& read = std::get<std::vector<kivo::ui::room::ReaderRow>>(*event.details);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].user_id, server_->user_id("bob"));
    EXPECT_EQ(read[0].display_name, "Bob Stone");
    EXPECT_TRUE(read[0].read_at);

    ASSERT_TRUE(menu_on("моё\nвторая строка"));
    screen_->click("m-source");
    ASSERT_TRUE(wait_until([&] { return events.size() == 1; }, kServerWaitMs));
    event = events.takeFirst().at(0).value<RoomViewEvent>();
    const auto& source = std::get<kivo::ui::room::EventSourceDetails>(*event.details);
    EXPECT_EQ(source.event_id, mine);
    EXPECT_FALSE(source.decrypted);
    const auto parsed = json::parse(source.json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << source.json;
    EXPECT_EQ(parsed["event_id"], mine);
    EXPECT_EQ(parsed["content"]["body"], "моё\nвторая строка");
}

// Links from message text: web and mail links go to the system opener, permalinks stay inside,
// everything else is dropped. The click comes through the real text body.
TEST_F(MessageMenuTest, LinksOpenOnlyWhereTheyMay) {
    std::vector<std::string> opened;
    kivo::ui::room::RoomViewOptions options;
    options.open_external = [&](std::string_view url) -> kivo::Result<void> {
        opened.emplace_back(url);
        return {};
    };
    open_room("Наша", options);
    ASSERT_TRUE(shows("привет"));
    const std::string hello_event = message("привет")->event_id->str();
    // The model has the row before the list has made its delegate.
    ASSERT_TRUE(screen_->wait_shown("body-" + row_of_text("привет")));
    const auto body = screen_->find("body-" + row_of_text("привет"));
    ASSERT_NE(body, nullptr);
    const auto click = [&](const QString& href) {
        QMetaObject::invokeMethod(body, "linkActivated", Q_ARG(QString, href));
    };

    QSignalSpy events(view_.get(), &RoomView::viewEvent);
    QSignalSpy rooms(view_.get(), &RoomView::openRoomRequested);
    QSignalSpy scrolls(view_.get(), &RoomView::scrollToItemRequested);
    click(QStringLiteral("https://example.org/a"));
    click(QStringLiteral("mailto:bob@example.org"));
    click(QStringLiteral("javascript:alert(1)"));
    click(QStringLiteral("file:///etc/passwd"));
    click(QStringLiteral("https://matrix.to/#/@evil"));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a", "mailto:bob@example.org"}));
    EXPECT_EQ(events.size() + rooms.size(), 0);

    click(QString::fromStdString("https://matrix.to/#/" + server_->user_id("bob")));
    ASSERT_EQ(events.size(), 1);
    const auto profile = events.takeFirst().at(0).value<RoomViewEvent>();
    EXPECT_EQ(profile.kind, RoomViewEvent::Kind::OpenProfile);
    EXPECT_EQ(profile.user_id, server_->user_id("bob"));
    EXPECT_EQ(profile.display_name, "Bob Stone");

    click(QString::fromStdString("https://matrix.to/#/" + rooms_.at("Наша") + "/" + hello_event));
    EXPECT_EQ(scrolls.size(), 1);  // the same room: scrolled to, nothing opened
    click(QString::fromStdString("https://matrix.to/#/" + rooms_.at("Чужая")));
    ASSERT_EQ(rooms.size(), 1);
    EXPECT_EQ(rooms.at(0).at(0).toString().toStdString(), rooms_.at("Чужая"));
    EXPECT_EQ(opened.size(), 2u);  // permalinks never reach the browser
}

// The tooltip of a reaction chip names the people by their display names, the own user last.
TEST_F(MessageMenuTest, ReactionTooltipNamesWhoReacted) {
    open_room("Наша");
    ASSERT_TRUE(shows("моё\nвторая строка"));
    const std::string mine = message("моё\nвторая строка")->event_id->str();
    bob("PUT", room_path(rooms_.at("Наша")) + "/send/m.reaction/r1",
        {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", mine}, {"key", "🎉"}}}});
    record(room_path(rooms_.at("Наша")) + "/send/m.reaction/");
    view_->toggle_reaction(row_of_text("моё\nвторая строка"), QStringLiteral("🎉"));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto* m = message("моё\nвторая строка");
            return m && !m->reactions.empty() && m->reactions[0].count == 2;
        },
        kServerWaitMs));
    // Not among the quick reactions yet: it became the newest recent emoji.
    EXPECT_EQ(prefs_->get().recent_emoji, std::vector<std::string>{"🎉"});

    const QString chip = "reaction-" + row_of_text("моё\nвторая строка") + "-0";
    ASSERT_TRUE(screen_->wait_shown(chip));
    screen_->hover(chip);
    // Bob's name is on his messages too: the tooltip is there when its own rows are.
    const QString bob_name = "tooltip-person-" + QString::fromStdString(server_->user_id("bob"));
    const QString own_name = "tooltip-person-" + QString::fromStdString(session_->user_id);
    ASSERT_TRUE(screen_->wait_shown(bob_name, 5000));
    auto* bob_row = screen_->find(bob_name);
    auto* own_row = screen_->find(own_name);
    ASSERT_TRUE(bob_row && own_row);
    kivo::test::polish_chain(own_row);  // the column places its rows at the next frame
    EXPECT_EQ(bob_row->property("name").toString(), QStringLiteral("Bob Stone"));
    EXPECT_LT(bob_row->y(), own_row->y());
    EXPECT_EQ(own_row->property("name").toString(), QStringLiteral("Вы"));
    EXPECT_FALSE(screen_->shown("tooltip-more"));
    screen_->shoot("reaction-tooltip");

    // Toggling the own reaction again takes it away and leaves the recent list alone. Its echo shows
    // at once, but while its request is on its way it cannot be taken back yet: the server has it
    // first, then a later message of Bob's proves that sync brought it back.
    ASSERT_TRUE(sent("/send/m.reaction/", "PUT"));
    bob("PUT", room_path(rooms_.at("Наша")) + "/send/m.room.message/after-reaction",
        {{"msgtype", "m.text"}, {"body", "после"}});
    ASSERT_TRUE(shows("после"));
    view_->toggle_reaction(row_of_text("моё\nвторая строка"), QStringLiteral("🎉"));
    ASSERT_TRUE(wait_until([&] { return message("моё\nвторая строка")->reactions[0].count == 1; }, kServerWaitMs));
    EXPECT_EQ(prefs_->get().recent_emoji, std::vector<std::string>{"🎉"});
}
