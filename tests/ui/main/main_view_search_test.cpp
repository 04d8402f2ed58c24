// The sidebar's message search and the room's own search against tools/homeserver, over the
// session's real index file filled with the rooms' real events; then the dialog slots and the
// notices of failed room operations and sign-outs.
#include <QSignalSpy>

#include "main_view_fixture.h"
#include "search/writer.h"

namespace main_view_test {
namespace {

namespace ks = kivo::search;

// Drives the main view through its sidebar, keyboard and dialogs, and checks both what is shown
// and what the view's models hold. The search tests share one path: messages() reads a room's
// events back from the server, index_rooms() writes them to the session's index and raises the
// revision, and type_search() then starts a query. Rooms must be loaded before that, because the
// helpers look up room ids and the results open rooms. Searches finish asynchronously, so checks
// on message hits wait for settled() or for an item to appear. The dialog, notice and sign-out
// tests use the same fixture but leave the index alone.
class MainViewSearchTest : public MainViewTest {
protected:
    // The room's events, oldest first, as (event id, body).
    std::vector<std::pair<std::string, std::string>> messages(const std::string& room) {
        std::vector<std::pair<std::string, std::string>> out;
        std::string from;
        while (true) {
            // Walks backwards from the newest event, up to 500 events a request, so a room with
            // 1000 messages needs at least two rounds.
            auto page = server_->request("GET",
                                         "/_matrix/client/v3/rooms/" + kivo::test::encode_segment(rooms_.at(room)) +
                                             "/messages?dir=b&limit=500" +
                                             (from.empty() ? "" : "&from=" + kivo::test::encode_segment(from)),
                                         nullptr, alice_.access_token);
            if (page.body["chunk"].empty()) break;
            // Pages arrive newest first, so putting each message at the front leaves the result
            // oldest first: m3, m2 and then m1 end up as m1, m2, m3. Events other than messages
            // are dropped.
            for (const auto& e : page.body["chunk"])
                if (e.value("type", "") == "m.room.message")
                    out.insert(out.begin(), {e["event_id"].get<std::string>(), e["content"].value("body", "")});
            // Without an "end" token there is no further page. Going on would leave the old token
            // in place and request the same page again.
            if (!page.body.contains("end")) break;
            from = page.body["end"].get<std::string>();
        }
        return out;
    }
    // What the crawler would write for these rooms, then the revision it raises.
    void index_rooms(const std::vector<std::string>& names, std::int64_t ts = 1'700'000'000'000) {
        for (const auto& name : names) {
            std::vector<ks::IndexEntry> entries;
            for (const auto& [id, body] : messages(name)) {
                ks::IndexEntry e;
                e.event_id = id;
                // Each entry is credited to Bob whoever sent the event, since messages() returns
                // only the id and the body.
                e.sender_id = bob_.user_id;
                e.sender_name = "Bob";
                // The times are synthetic, one millisecond apart, and run on from room to room, so
                // they keep the oldest-first order of messages().
                e.ts = ts++;
                e.content = ks::EntryContent::text;
                e.body = body;
                entries.push_back(std::move(e));
            }
            // A failed batch ends this helper but not the calling test, and the revision is then
            // not raised.
            ASSERT_FALSE(ks::index_crawl_batch_blocking(*session_->search_index, entries, rooms_.at(name)).failure);
        }
        // Raised once, after all the rooms are written, so that a panel refreshing on it finds the
        // whole set.
        session_->watches->raise_index_revision();
    }
    void type_search(const QString& typed) {
        // The click gives the field the focus; the typed text then joins what is already there.
        // Call clear_search() first for a fresh query.
        click("search-input");
        ui_.type(typed);
    }
    void clear_search() {
        // The field's text and the view's query are reset separately, so that neither keeps the
        // old search.
        find("search-input")->setProperty("text", "");
        view_->set_search_text("");
    }
    // Says only that no load is running, which also holds for the results of an earlier query.
    // Several waits therefore add the expected hit count or query text.
    bool settled() const { return !view_->message_search()->loading(); }
};

TEST_F(MainViewSearchTest, SidebarSearchFindsPagesAndJumpsToAHit) {
    open();
    wait_for_rooms(7);
    index_rooms({"Team Chat", "Тихая", "Шумная"});
    auto* search = view_->message_search();

    type_search("стендап");
    ASSERT_TRUE(ui_.wait_shown("hit-0"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return settled(); }));
    // Three rooms are indexed but only Team Chat has a matching message, so this also shows that
    // the other rooms add no hits.
    EXPECT_EQ(search->hits().size(), 1u);
    EXPECT_EQ(search->hits()[0].stored_message.room_id, rooms_.at("Team Chat"));
    EXPECT_TRUE(shown("hit-0"));
    EXPECT_FALSE(shown("hits-empty"));
    shoot("search-results");

    // A hit opens its room and the room shows the message; the hit stays marked.
    const std::string event = search->hits()[0].stored_message.event_id;
    click("hit-0");
    ASSERT_TRUE(shown("room"));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Team Chat"));
    EXPECT_EQ(search->selected(), event);
    EXPECT_TRUE(shown("global-search"));  // the query stays
    ASSERT_TRUE(kivo::test::wait_until(
        [&] {
            // Opening the room and loading the timeline around the hit take time, so there may be
            // no room view yet. Rows can be something other than messages, and a message may lack
            // an entry or an event id, hence the check at each level before comparing.
            if (!view_->room_view()) return false;
            for (const auto& r : view_->room_view()->rows())
                if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&r.kind))
                    if (m->entry && m->entry->event_id && m->entry->event_id->str() == event) return true;
            return false;
        },
        kServerWaitMs));

    // Paging through the 1000 messages of "Шумная": 40 a page, appended.
    clear_search();
    type_search("шум");
    ASSERT_TRUE(kivo::test::wait_until([&] { return settled() && search->hits().size() == 40; }));
    // The count is the total number of matches in the index, not the 40 loaded so far.
    EXPECT_EQ(search->count_text(), "1000");
    EXPECT_TRUE(shown("hits-more") || search->has_more());
    view_->more_message_hits();
    // 40 + 40 = 80: the second page is added to the first instead of replacing it.
    ASSERT_TRUE(kivo::test::wait_until([&] { return settled() && search->hits().size() == 80; }));

    // New messages reach the index: the panel follows within its refresh delay.
    clear_search();
    type_search("стендап");
    ASSERT_TRUE(kivo::test::wait_until([&] { return settled() && search->hits().size() == 1; }));
    send("Team Chat", "Стендап переносится");
    // The server must return the new message before indexing starts, or index_rooms() would read
    // the old history and write nothing new.
    ASSERT_TRUE(kivo::test::wait_until([&] { return messages("Team Chat").size() == 2; }, kServerWaitMs));
    // The first message is written again under its old event id with a later time. The expected
    // total of 2, not 3, depends on that not creating a second hit.
    index_rooms({"Team Chat"}, 1'800'000'000'000);
    // Nothing is typed here; the raised revision alone has to refresh the results.
    ASSERT_TRUE(kivo::test::wait_until([&] { return search->hits().size() == 2; }, kServerWaitMs));
    EXPECT_TRUE(std::any_of(search->hits().begin(), search->hits().end(),
                            [](const auto& h) { return h.stored_message.text == "Стендап переносится"; }));
}

TEST_F(MainViewSearchTest, DownFromTheSearchFieldWalksTheRoomMatchesThenTheHits) {
    open();
    wait_for_rooms(7);
    index_rooms({"Шумная"});
    auto* search = view_->message_search();
    // Items get active focus only in an active window, so the key checks below would mean nothing
    // if this failed.
    ASSERT_NO_FATAL_FAILURE(activate());

    type_search("шум");  // the room "Шумная" and its messages
    ASSERT_TRUE(kivo::test::wait_until([&] { return settled() && search->hits().size() == 40; }));
    ASSERT_TRUE(ui_.wait_shown("hit-0"));
    auto* panel = find("global-search");
    ui_.key(Qt::Key_Down);
    ASSERT_TRUE(panel->hasActiveFocus());
    EXPECT_TRUE(find(row("Шумная"))->property("current").toBool());
    EXPECT_FALSE(find("hit-0")->property("current").toBool());
    // The cursor treats rooms and hits as one list: the first press moves from the room row to
    // hit-0, the second to hit-1.
    ui_.key(Qt::Key_Down);
    ui_.key(Qt::Key_Down);
    EXPECT_FALSE(find(row("Шумная"))->property("current").toBool());
    EXPECT_TRUE(find("hit-1")->property("current").toBool());
    ui_.key(Qt::Key_Up);
    EXPECT_TRUE(find("hit-0")->property("current").toBool());

    // Past the first entry the keyboard goes back to the field, which keeps the query.
    ui_.key(Qt::Key_Up);
    // From hit-0 the first Up reaches the room row and the second leaves the list.
    ui_.key(Qt::Key_Up);
    EXPECT_TRUE(find("search-input")->hasActiveFocus());
    EXPECT_EQ(find("search-input")->property("text").toString(), "шум");

    // Enter on a hit opens its room on that message; the query stays.
    ui_.key(Qt::Key_Down);
    // Coming back from the field starts at the room row again, so two presses are needed to reach
    // hit-0.
    ui_.key(Qt::Key_Down);
    const std::string event = search->hits()[0].stored_message.event_id;
    ui_.key(Qt::Key_Return);
    ASSERT_TRUE(shown("room"));
    EXPECT_EQ(view_->selected_room().toStdString(), rooms_.at("Шумная"));
    EXPECT_EQ(search->selected(), event);
    EXPECT_TRUE(shown("global-search"));
    // Focus moves to the composer some time after the room opens. Waiting for it keeps a late move
    // from taking the focus away from the search field below.
    ASSERT_TRUE(kivo::test::wait_until([&] { return find("composer-input")->hasActiveFocus(); }, 2000));

    // Enter on the room match opens the room and ends the search.
    find("search-input")->forceActiveFocus();
    ui_.key(Qt::Key_Down);
    ASSERT_TRUE(panel->hasActiveFocus());
    EXPECT_TRUE(find(row("Шумная"))->property("current").toBool());
    // Key_Enter is the keypad key, while the hit above was opened with Key_Return, so both keys
    // are exercised.
    ui_.key(Qt::Key_Enter);
    EXPECT_TRUE(view_->query().isEmpty());
    EXPECT_FALSE(shown("global-search"));
}

TEST_F(MainViewSearchTest, EmptyStatesRoomSectionAndCorrections) {
    open();
    wait_for_rooms(7);
    index_rooms({"Team Chat", "Тихая"});
    auto* search = view_->message_search();
    struct Case {
        QString typed;
        QString empty;  // the line under "Сообщения"; empty: hits are shown
        QString shot;
    };
    const std::vector<Case> cases = {
        {"z", "Введите хотя бы две буквы", "search-too-short"},
        {"несуществующее", "Сообщений не найдено", "search-no-results"},
        {"ldf", "", ""},  // "два" typed on the Latin layout
        {"раз -from:bob", "", "search-refused"},
    };
    for (const auto& c : cases) {
        clear_search();
        type_search(c.typed);
        // Comparing the query text matters because settled() may still be true from the previous
        // case before the new search begins.
        ASSERT_TRUE(kivo::test::wait_until([&] { return settled() && search->query_text() == c.typed; }))
            << c.typed.toStdString();
        if (!c.empty.isEmpty()) {
            ASSERT_TRUE(ui_.wait_shown("hits-empty"));
            EXPECT_EQ(text("hits-empty"), c.empty);
        }
        if (!c.shot.isEmpty()) shoot(c.shot);
    }
    // Relies on the refused query being the last case in the table, as its correction is still on
    // screen. The expected text is 36 characters long, so only the start of the line is compared.
    EXPECT_EQ(text("search-correction").left(36), "Исключить отправителя или чат нельзя");
    clear_search();
    type_search("ldf");
    ASSERT_TRUE(kivo::test::wait_until([&] { return settled() && !search->hits().empty(); }));
    EXPECT_EQ(text("search-correction"), "Показаны результаты по запросу «два»");
    shoot("search-correction");

    // Six rooms have an "а": four rows and "Ещё 2"; one more letter folds the section again.
    clear_search();
    type_search("а");
    // One letter is enough to filter rooms, though message search asks for two. The rows are
    // checked without waiting, as the filter applies while typing.
    EXPECT_EQ(view_->visible_count(), 6);
    EXPECT_EQ(view_->rooms()->rowCount(), 4);
    ASSERT_TRUE(shown("more-rooms"));
    EXPECT_NE(ui_.find_by_text("Ещё 2"), nullptr);
    click("more-rooms");
    EXPECT_EQ(view_->rooms()->rowCount(), 6);
    EXPECT_FALSE(shown("more-rooms"));
    // Added to the "а" already in the field. Three matches fit within the four-row limit, so no
    // row for the rest is needed.
    type_search("я");  // "ая": Шумная, Тихая, Прочитанная
    EXPECT_FALSE(view_->rooms_expanded());
    EXPECT_EQ(view_->rooms()->rowCount(), 3);
    EXPECT_FALSE(shown("more-rooms"));
    // A room row of the panel opens the room and ends the search.
    const auto first = view_->rooms()->rows().front().room_id;
    click("room-" + QString::fromStdString(first));
    EXPECT_TRUE(view_->query().isEmpty());
    EXPECT_TRUE(find("search-input")->property("text").toString().isEmpty());
    EXPECT_FALSE(shown("global-search"));
}

TEST_F(MainViewSearchTest, RoomSearchListsJumpsAndCloses) {
    open();
    wait_for_rooms(7);
    index_rooms({"Тихая"});
    view_->open_room(QString::fromStdString(rooms_.at("Тихая")));
    ASSERT_TRUE(shown("room"));
    click("search");
    ASSERT_TRUE(ui_.wait_shown("room-search"));
    auto* search = view_->room_view()->room_search();
    ASSERT_NE(search, nullptr);
    // The session tracks which room is being searched; closing the panel must clear this again.
    EXPECT_EQ(session_->watches->search_room.get(), rooms_.at("Тихая"));
    EXPECT_EQ(ui_.focused_name(), "room-search-input");
    EXPECT_TRUE(shown("search-help"));
    EXPECT_EQ(text("room-search-status"), "индексируем историю");
    shoot("room-search-help");

    ui_.type("ра*");  // "раз"; "два" and "три" do not start so
    ASSERT_TRUE(kivo::test::wait_until([&] { return !search->loading() && search->hit_count() == 1; }));
    ASSERT_TRUE(ui_.wait_shown("room-hit-0"));
    EXPECT_EQ(text("room-search-status"), "Найдено: 1 · индексируем историю");
    // The first Enter selects hit 0. With a single hit there is nowhere to go, so the second must
    // leave the selection as it is.
    QTest::keyClick(ui_.window(), Qt::Key_Return);
    EXPECT_EQ(search->selected(), search->hits()[0].stored_message.event_id);
    QTest::keyClick(ui_.window(), Qt::Key_Return);  // past the last hit: nothing
    EXPECT_EQ(search->selected(), search->hits()[0].stored_message.event_id);

    // A kind tab alone lists the room's messages of that kind: there are no links here.
    click("Ссылки");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !search->loading(); }));
    EXPECT_EQ(search->hit_count(), 0);
    EXPECT_EQ(text("room-search-status"), "Ничего не найдено · индексируем историю");
    click("Всё");
    click("search-sort");
    EXPECT_TRUE(search->by_relevance());
    shoot("room-search-results");

    click("search-close");
    ASSERT_TRUE(ui_.wait_gone("room-search"));
    // The search object belongs to the open panel, so the pointer taken above must not be used
    // from here on.
    EXPECT_EQ(view_->room_view()->room_search(), nullptr);
    EXPECT_EQ(session_->watches->search_room.get(), std::nullopt);
    click("search");
    ASSERT_TRUE(ui_.wait_shown("room-search"));
    click("info");  // the room information closes the search
    ASSERT_TRUE(ui_.wait_gone("room-search"));
}

// A controller with the one signal a dialog slot listens to.
class FakeDialog : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    // On this signal the view empties the dialog's slot and disposes of the controller, as the
    // test below checks.
    void closed();
};

TEST_F(MainViewSearchTest, DialogSlotsHoldOneDialogEach) {
    const auto title_of = [&](const QString& slot) {
        for (const auto& d : view_->dialogs())
            if (d.toMap()["slot"].toString() == slot) return d.toMap()["title"].toString();
        return QStringLiteral("<none>");
    };
    open();
    wait_for_rooms(7);
    // A QPointer turns null when its object is destroyed, which lets the test see that the view
    // deletes controllers it was given. They have no parent here.
    QPointer<FakeDialog> first = new FakeDialog;
    QPointer<FakeDialog> second = new FakeDialog;
    view_->open_dialog("profile", {"Первый", "", first, {}});
    view_->open_dialog("profile", {"Второй", "", second, {}});  // replaces the first
    ASSERT_TRUE(kivo::test::wait_until([&] { return first.isNull(); }));
    EXPECT_EQ(view_->dialog_controller("profile"), second.data());
    EXPECT_EQ(title_of("profile"), "Второй");
    // A slot can be filled without a controller. Two dialogs are now open, as the second profile
    // took the place of the first.
    view_->open_dialog("settings", {"Настройки", "", nullptr, {}});
    EXPECT_EQ(view_->dialogs().size(), 2);
    emit second->closed();  // its own close empties its slot only
    EXPECT_EQ(view_->dialog_controller("profile"), nullptr);
    EXPECT_FALSE(shown("dialog-profile"));
    EXPECT_TRUE(shown("dialog-settings"));
    ASSERT_TRUE(kivo::test::wait_until([&] { return second.isNull(); }));
    // Only the settings dialog is left: the first call closes it, and the second reports that
    // nothing was open.
    EXPECT_TRUE(view_->close_topmost());
    EXPECT_FALSE(view_->close_topmost());

    // Every request of the open room reaches its own slot.
    view_->open_room(QString::fromStdString(rooms_.at("Тихая")));
    // The poll composer writes through the room's timeline: it opens once the room has one.
    ASSERT_TRUE(kivo::test::wait_until([&] { return view_->room_view()->has_timeline(); }, kServerWaitMs));
    using Kind = kivo::ui::room::RoomViewEvent::Kind;
    const std::vector<std::pair<Kind, QString>> routes = {
        {Kind::OpenInvite, "invite"},      {Kind::OpenProfile, "profile"},   {Kind::OpenRoomSettings, "room-edit"},
        {Kind::OpenEventDetails, "event"}, {Kind::OpenPollComposer, "poll"}, {Kind::OpenPacks, "packs"},
        {Kind::OpenAccess, "access"},
    };
    for (const auto& [kind, slot] : routes) {
        kivo::ui::room::RoomViewEvent event{kind, "@bob:x", "Bob"};
        // Only the event details dialog needs a payload; an empty reader list is enough to open
        // it.
        if (kind == Kind::OpenEventDetails)
            event.details = kivo::ui::room::EventDetails(std::vector<kivo::ui::room::ReaderRow>{});
        emit view_->room_view()->viewEvent(event);
        EXPECT_TRUE(shown("dialog-" + slot)) << slot.toStdString();
    }
    // The list was empty before the loop, so seven requests leave seven dialogs, none pushing out
    // another.
    EXPECT_EQ(view_->dialogs().size(), 7);
    emit view_->room_view()->viewEvent(kivo::ui::room::RoomViewEvent{Kind::OpenProfile, "@carol:x", "Carol"});
    // A repeated request for the profile slot replaces Bob's dialog with Carol's, so the count
    // stays at seven.
    EXPECT_EQ(view_->dialogs().size(), 7);
    EXPECT_EQ(title_of("profile"), "Carol");
}

TEST_F(MainViewSearchTest, FailedRoomOperationShowsANotice) {
    open();
    wait_for_rooms(7);
    // Set up only after the rooms have loaded, so the failure meets the leave request and not the
    // opening of the view.
    server_->request("POST", "/_test/fail",
                     {{"method", "POST"},
                      {"path_prefix", "/_matrix/client/v3/rooms/"},
                      {"count", 5},
                      {"status", 500},
                      {"errcode", "M_UNKNOWN"},
                      {"error", "сервер устал"}});
    open_menu("Тихая");
    click("room-leave");
    ASSERT_TRUE(kivo::test::wait_until([&] { return !view_->notice().isEmpty(); }, kServerWaitMs));
    EXPECT_TRUE(view_->notice().startsWith("Не удалось покинуть: ")) << view_->notice().toStdString();
    EXPECT_TRUE(shown("main-notice"));
    shoot("room-action-notice");
}

TEST_F(MainViewSearchTest, UnconfirmedSignOutIsShown) {
    open();
    wait_for_rooms(7);
    server_->request("POST", "/_test/fail",
                     {{"path_prefix", "/_matrix/client/v3/logout"}, {"count", 5}, {"status", 500}});
    bool signed_out = false;
    // Connected before sign_out() so the signal cannot be missed.
    QObject::connect(view_.get(), &MainView::signedOut, [&] { signed_out = true; });
    view_->sign_out();
    // Sign-out still completes when the server refuses it; the refusal is reported only through
    // the notice.
    ASSERT_TRUE(kivo::test::wait_until([&] { return signed_out; }, kServerWaitMs));
    EXPECT_TRUE(view_->sign_out_notice().startsWith("Сервер не подтвердил выход: "))
        << view_->sign_out_notice().toStdString();
    EXPECT_TRUE(view_->sign_out_notice().contains("на другом устройстве"));
}

}  // namespace
}  // namespace main_view_test

#include "main_view_search_test.moc"
