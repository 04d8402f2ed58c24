/*
 * Drives a room view against a seeded local homeserver and checks both what the view holds and
 * what the server received. SetUp starts the server and signs Alice in; each test then opens a
 * room, waits for the opening to end, acts, and waits for rows, a notice or a request. Bob acts
 * over plain HTTP, so his events reach the view through sync, as another person's would. Faults,
 * delays and recording have to be set up before the request they concern. The server hands out
 * each recorded request once, so polling loops either gather what they read or stop at the first
 * match.
 */
#include "ui/room/room_view.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include <sys/stat.h>

#include <fstream>
#include <set>

#include "backend/polls.h"
#include "media/audio_playback.h"
#include "media/media_cache.h"
#include "media/session_media.h"
#include "room_server_fixture.h"
#include "status_clip_player.h"
#include "support/test_image.h"
#include "ui/components/theme.h"

// The room's QML module is linked in statically, so its plugin has to be named in the binary.
// Without the import the linker may drop it, and the tests that load the room screen would not
// find its types.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomPlugin)
// The side column comes from its own module.
Q_IMPORT_QML_PLUGIN(Kivo_Ui_RoomSettingsPlugin)

using kivo::ui::room::TimelineModel;
using namespace room_server_test;
using History = RoomView::HistoryState;

namespace {

// Well above the 30 rows that the first fill is checked for, so older pages remain to be asked
// for. The bodies are numbered 0 to 119, which makes "история 119" the newest one, and several
// tests compare the number of loaded texts with this constant.
constexpr int kHistory = 120;
// The bracket after x closes a Markdown label early. Put unescaped into a link as [name](target),
// the name would give two pieces, a link with label x to its own address and then [y](target), so
// the mention would lead to the wrong place.
constexpr const char* kEvilName = "x](https://evil.example) [y";

// Bob creates all three rooms, which the pin test relies on: Alice is a plain member and the
// server refuses her. The member totals matter as well, because tests wait for a list of exactly 2
// people in "Лента" and "Тихая" and of 4 in "Упоминания".
json seed() {
    json history = json::array();
    // A larger ago_ms is older, so subtracting i puts the messages in rising order one millisecond
    // apart: number 0 is 9000000 ms old and number 119 is 8999881 ms old.
    for (int i = 0; i < kHistory; ++i)
        history.push_back({{"sender", "bob"}, {"body", "история " + std::to_string(i)}, {"ago_ms", 9000000 - i}});
    return {{"users", alice_and_bob({
                          // A namesake of Bob's, and a name that tries to be a link of its own.
                          json{{"localpart", "robert"}, {"password", "robert-secret"}, {"display_name", "Bob Stone"}},
                          json{{"localpart", "mallory"}, {"password", "mallory-secret"}, {"display_name", kEvilName}},
                      })},
            {"rooms",
             {{{"name", "Лента"}, {"creator", "bob"}, {"members", {"alice"}}, {"messages", history}},
              {{"name", "Упоминания"}, {"creator", "bob"}, {"members", {"alice", "robert", "mallory"}}},
              {{"name", "Тихая"},
               {"creator", "bob"},
               {"members", {"alice"}},
               {"messages", {{{"sender", "bob"}, {"body", "привет"}, {"ago_ms", 5000}}}}}}}};
}

// Adds helpers for reading the view's texts and the server's record to the shared fixture. view_
// stays null until a test opens a room, so the helpers that read it may be called only after that.
class RoomViewTest : public RoomServerTest {
protected:
    // No room is opened here, because several tests first have to plant a failure or a delay, send
    // events, or choose view options that must be in place when the view is made.
    void SetUp() override {
        // A failed ASSERT inside a helper returns from that helper alone. The wrapper passes the
        // failure on and ends SetUp, so the sign-in is not tried against a server that did not
        // start.
        ASSERT_NO_FATAL_FAILURE(start_server(seed()));
        ASSERT_NO_FATAL_FAILURE(sign_in());
    }

    // Sends as Bob and returns the new event's id, or an empty string if the answer holds none.
    // The status is not checked here; callers notice a failed send when the text does not show up.
    std::string say(const std::string& room, const std::string& body) {
        // The server takes a repeated transaction id from the same login as a retry and adds no
        // second event. The counter is therefore shared by all calls in the process: t1, t2 and so
        // on, whatever the room.
        static int txn = 0;
        return bob("PUT", room_path(rooms_.at(room)) + "/send/m.room.message/t" + std::to_string(++txn),
                   {{"msgtype", "m.text"}, {"body", body}})
            .body.value("event_id", "");
    }
    // Failures for the room's history pages, however the client writes the room id.
    void fail_pages(const std::string& room, int count, int status = 500) {
        // The prefix ends before the query string, so it matches a page request whatever its token
        // and limit are. Call this before the view is opened if the first page should be hit,
        // since opening the room already asks for history.
        ASSERT_EQ(server_
                      ->request("POST", "/_test/fail",
                                {{"method", "GET"},
                                 {"path_prefix", std::string(kApi) + "rooms/" + rooms_.at(room) + "/messages"},
                                 {"count", count},
                                 {"status", status},
                                 {"errcode", "M_UNKNOWN"}})
                      .status,
                  200);
    }
    // Takes out what was recorded since the last call, with each body still an unparsed string.
    // The fixture's requests() reads the same record into its own log, so using both in one test
    // would split the requests between them. The result is returned by value, as the answer it
    // comes from is gone after this line.
    json recorded() { return server_->request("GET", "/_test/recorded").body["requests"]; }

    // True means that the opening has ended, not that it succeeded: Failed ends the wait too. A
    // test that depends on an open room checks open_state() afterwards, and the test of an unknown
    // room uses the same wait to reach its failure.
    bool opened() {
        return wait_until([&] { return view_->open_state() != RoomView::OpenState::Opening; }, kServerWaitMs);
    }
    // Lists the messages' texts in row order, oldest first, so back() is the newest. Rows that are
    // no messages and messages without plain text are passed over, which is why its size can be
    // compared with the number of seeded messages.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& row : view_->rows())
            if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                if (m->entry->plain_text) out.push_back(m->entry->plain_text->str());
        return out;
    }
    // Compares whole texts, not parts of them: with "история 11" loaded, asking for "история 1" is
    // still false. Without this the checks for low numbers would pass on higher ones.
    bool shows(const std::string& text) const {
        // Kept in a variable because begin and end must belong to the same vector; two calls of
        // texts() would give iterators into two different temporaries.
        const auto t = texts();
        return std::find(t.begin(), t.end(), text) != t.end();
    }
};

}  // namespace

// Follows one room from the constructor to a quiet state: opening, first page, fill-up, member
// list, a live message, and no task left. The waits go in that order because each part arrives on
// its own and none is ready when open() returns.
TEST_F(RoomViewTest, OpensTheRoomAndFollowsItsNewMessages) {
    open("Лента");
    // The test has not waited since the constructor, so the opening cannot have been reported yet.
    // The composer is already there with its placeholder, built from the name in the room entry.
    EXPECT_EQ(view_->open_state(), RoomView::OpenState::Opening);
    // The two invisible characters around the name are Unicode's direction isolates. They keep a
    // name written right to left from reordering the quotes and words around it, and the
    // comparison has to contain them.
    EXPECT_EQ(view_->composer()->placeholder(), QStringLiteral("Сообщение в «\u2068Лента\u2069»"));
    ASSERT_TRUE(opened());
    ASSERT_EQ(view_->open_state(), RoomView::OpenState::Open) << view_->notice().toStdString();
    EXPECT_TRUE(view_->notice().isEmpty());
    ASSERT_TRUE(wait_until([&] { return shows("история " + std::to_string(kHistory - 1)); }, kServerWaitMs));
    // A short first batch fills up to a screen's worth by itself.
    ASSERT_TRUE(wait_until([&] { return view_->rows().size() >= 30 && view_->history_state() == History::Idle; },
                           kServerWaitMs));
    EXPECT_GE(view_->pages_requested(), 1u);
    // The creator counts as a member, so Bob and Alice make 2. The profile lookup on the next line
    // uses at(), which throws for an unknown id, so it has to come after this wait.
    ASSERT_TRUE(wait_until([&] { return view_->members().size() == 2; }, kServerWaitMs));
    EXPECT_EQ(view_->member_profiles().at(server_->user_id("bob")).display_name, "Bob Stone");

    say("Лента", "только что");
    // Looks at the last text and not just for its presence, so a new message put in the wrong
    // place would fail. The emptiness check comes first because back() must not be called on an
    // empty vector.
    ASSERT_TRUE(wait_until([&] { return !texts().empty() && texts().back() == "только что"; }, kServerWaitMs));
    EXPECT_EQ(view_->resends_requested(), 0u);
    // Finished tasks do not pile up: with nothing left to do, none is held.
    EXPECT_TRUE(wait_until([&] { return view_->task_count() == 0; }, kServerWaitMs)) << view_->task_count();
}

// The name is not among the seeded rooms, so entry() takes it as a room id and the view tries to
// open a room the server does not know. The failure must leave a notice, no timeline and a
// composer that cannot send.
TEST_F(RoomViewTest, ARoomThatCannotBeOpenedSaysSo) {
    open("!unknown:localhost");
    ASSERT_TRUE(opened());
    EXPECT_EQ(view_->open_state(), RoomView::OpenState::Failed);
    EXPECT_EQ(view_->notice(), QStringLiteral("Не удалось открыть чат: комната не найдена"));
    EXPECT_FALSE(view_->has_timeline());
    EXPECT_FALSE(view_->composer()->can_send());
    // The list on the screen may still ask for older messages after a failed opening. With no
    // timeline the call has to change nothing, above all not leave the state at Loading with no
    // answer to end it.
    view_->load_older_messages();
    EXPECT_EQ(view_->history_state(), History::Idle);  // nothing to page
}

// Pages back until the start is reported, then checks that nothing was lost or doubled on the way
// and that the start also ends the asking.
TEST_F(RoomViewTest, OlderPagesLoadUpToTheStart) {
    open("Лента");
    ASSERT_TRUE(opened());
    ASSERT_TRUE(wait_until(
        [&] {
            // A page is asked for only from Idle, since the predicate runs many times while one
            // page is loading. Calling it on each poll would test a repeated request and not the
            // walk back through the history.
            if (view_->history_state() == History::Idle) view_->load_older_messages();  // the list stays at its top
            return view_->reached_start();
        },
        kServerWaitMs));
    // A separate wait, because the report that the start is reached and the rows of the last page
    // need not arrive in the same step.
    ASSERT_TRUE(wait_until([&] { return shows("история 0"); }, kServerWaitMs));
    // Exactly 120 texts: fewer would mean a hole between two pages, more would mean that pages
    // overlapped and a message was listed twice.
    EXPECT_EQ(texts().size(), static_cast<std::size_t>(kHistory));
    const auto pages = view_->pages_requested();
    // 120 messages in at most 8 requests come to 15 or more for each on average. The bound catches
    // a view that pages in tiny steps, without fixing the exact page size.
    EXPECT_LE(pages, 8u);
    view_->load_older_messages();
    EXPECT_EQ(view_->pages_requested(), pages);  // nothing more after the start
}

// A failed page is a failure, not the start: it waits (doubling) and tries again, never at once.
TEST_F(RoomViewTest, AFailedPageBacksOffAndIsTriedAgain) {
    // Planted before open(), because the view asks for its first page by itself while it opens.
    // Two failures are needed to see the wait grow from the first to the second.
    fail_pages("Лента", 2);
    kivo::ui::room::RoomViewOptions options;
    // Short waits keep the test quick. The first is 300 ms, doubling gives 600 ms for the second,
    // and that is just what the upper limit on the next line allows.
    options.history_retry_first = std::chrono::milliseconds(300);
    options.history_retry_max = std::chrono::milliseconds(600);
    open("Лента", options);
    // Holds every change of the history state with its time. The steady clock is used because a
    // correction of the system's time during the test would distort the measured waits.
    std::vector<std::pair<History, std::chrono::steady_clock::time_point>> changes;
    // Connected before the test first waits, so the event loop has not run yet and the first
    // Failed cannot be missed.
    QObject::connect(view_.get(), &RoomView::historyChanged,
                     [&] { changes.emplace_back(view_->history_state(), std::chrono::steady_clock::now()); });
    ASSERT_TRUE(opened());
    ASSERT_TRUE(wait_until(
        [&] {
            return std::count_if(changes.begin(), changes.end(), [](auto& c) { return c.first == History::Failed; }) ==
                   2;
        },
        kServerWaitMs));
    // A failed page must not be taken for an empty one. If it were, the view would report the
    // start here and never ask for the rest of the history.
    EXPECT_FALSE(view_->reached_start());
    // While it waits, scrolling to the top asks nothing.
    const auto pages = view_->pages_requested();
    // The state is still Failed and its timer is running, so this call must not send a request of
    // its own. Otherwise scrolling at the top would get round the back-off.
    view_->load_older_messages();
    EXPECT_EQ(view_->pages_requested(), pages);
    ASSERT_TRUE(wait_until([&] { return view_->rows().size() >= 30 && view_->history_state() == History::Idle; },
                           kServerWaitMs));
    // Failed -> (wait) -> Idle -> Loading: the waits are the back-off, 300 then 600 ms.
    std::vector<std::chrono::milliseconds> waits;
    // Pairs each Failed with the change right after it; the time between them is the wait. A
    // Failed at 1000 ms followed by Idle at 1300 ms gives 300. The bound i + 1 keeps the pair
    // inside the vector, and an unfinished last wait is left out.
    for (std::size_t i = 0; i + 1 < changes.size(); ++i)
        if (changes[i].first == History::Failed)
            waits.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(changes[i + 1].second - changes[i].second));
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_GE(waits[0].count(), 270);  // a coarse QTimer may fire up to 5 % early
    // 540 is 600 less a tenth, as 270 is 300 less a tenth. There are lower bounds only, since a
    // busy machine may fire a timer as late as it likes; a constant wait of 300 ms would still
    // fail here.
    EXPECT_GE(waits[1].count(), 540);
}

// Covers two ways for the typing line to go away without the server saying so: no new list for a
// while, and a message from the person who types.
TEST_F(RoomViewTest, TypingListsAndTheirExpiry) {
    kivo::ui::room::RoomViewOptions options;
    // Far below the 30000 ms that Bob's typing requests declare. When the line clears within the 5
    // seconds waited for below, it can only be the view's own expiry, not the server's.
    options.typing_expiry = std::chrono::milliseconds(700);
    open("Тихая", options);
    ASSERT_TRUE(opened());
    // The typing list carries user ids and the line shows a name, so the members have to be loaded
    // before the text is compared.
    ASSERT_TRUE(wait_until([&] { return view_->members().size() == 2; }, kServerWaitMs));
    const std::string bob_id = server_->user_id("bob");
    bob("PUT", room_path(rooms_.at("Тихая")) + "/typing/" + encode_segment(bob_id),
        {{"typing", true}, {"timeout", 30000}});
    ASSERT_TRUE(wait_until([&] { return view_->typing_users() == std::vector<std::string>{bob_id}; }, kServerWaitMs));
    // The display name is "Bob Stone" and the line has just its first word, inside the same
    // direction isolates as the composer's placeholder.
    EXPECT_EQ(view_->typing_text(), QStringLiteral("\u2068Bob\u2069 печатает…"));
    // The server still says Bob types, but no new list came: the line clears by itself.
    const auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return view_->typing_users().empty(); }, 5000));
    // The bound is 500 ms and not the full 700, because the clock was read only after the wait had
    // seen the typing list, when part of the expiry had already gone by.
    EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(500));
    EXPECT_TRUE(view_->typing_text().isEmpty());

    // A message of his ends his typing at once.
    bob("PUT", room_path(rooms_.at("Тихая")) + "/typing/" + encode_segment(bob_id), {{"typing", false}});
    // A message after it: once it shows, the sync with the typing change has been applied too.
    say("Тихая", "перед");
    // The first part ended by the view's own expiry while the server still had Bob as typing. This
    // stop has to be through sync before he starts again, or the restart might bring no change to
    // the list.
    ASSERT_TRUE(wait_until([&] { return shows("перед"); }, kServerWaitMs));
    bob("PUT", room_path(rooms_.at("Тихая")) + "/typing/" + encode_segment(bob_id),
        {{"typing", true}, {"timeout", 30000}});
    ASSERT_TRUE(wait_until([&] { return !view_->typing_users().empty(); }, kServerWaitMs));
    say("Тихая", "написал");
    ASSERT_TRUE(wait_until([&] { return shows("написал"); }, kServerWaitMs));
    EXPECT_TRUE(view_->typing_users().empty());
}

// Checks the order of the pinned bar, stepping through it, that other changes in the room leave it
// alone, and how it shows an event that does not exist.
TEST_F(RoomViewTest, PinnedBarFollowsThePinnedList) {
    open("Тихая");
    ASSERT_TRUE(opened());
    ASSERT_TRUE(wait_until([&] { return shows("привет"); }, kServerWaitMs));
    EXPECT_EQ(view_->pins()->count(), 0);
    // The returned ids are kept because the pinned list consists of event ids. Their order in that
    // list, oldest first, is what the indexes below refer to.
    const std::string first = say("Тихая", "первое важное");
    const std::string second = say("Тихая", "второе важное");
    const std::string state = room_path(rooms_.at("Тихая")) + "/state/m.room.pinned_events/";
    bob("PUT", state, {{"pinned", {first, second}}});
    // Waits for the list and for its previews: the ids come with the room's state, the texts of
    // the pinned events are loaded for them separately. The title alone could be right while the
    // text is still missing.
    ASSERT_TRUE(wait_until([&] { return view_->pins()->count() == 2 && view_->pins()->previews().size() == 2; },
                           kServerWaitMs));
    // The index counts from 0 and the title from 1, so index 1 of two pins reads "#2". The step
    // below goes towards the older one, index 0, which reads "#1".
    EXPECT_EQ(view_->pins()->index(), 1u);  // the newest first
    EXPECT_EQ(view_->pins()->title(), QStringLiteral("Закреплённое сообщение #2"));
    EXPECT_EQ(view_->pins()->text(), QStringLiteral("второе важное"));
    EXPECT_EQ(view_->pins()->sender(), QStringLiteral("Bob Stone"));
    view_->pins()->step_pinned_bar();
    EXPECT_EQ(view_->pins()->title(), QStringLiteral("Закреплённое сообщение #1"));
    EXPECT_EQ(view_->pins()->text(), QStringLiteral("первое важное"));

    // Another change of the room leaves the bar where the user put it.
    QSignalSpy pinned(view_->pins(), &kivo::ui::room::RoomPins::changed);
    // The topic is changed before the message is sent. Once that message shows, the topic change
    // has come through sync as well, so the missing signal below means it was ignored and not
    // merely late.
    bob("PUT", room_path(rooms_.at("Тихая")) + "/state/m.room.topic/", {{"topic", "новая тема"}});
    say("Тихая", "после темы");
    ASSERT_TRUE(wait_until([&] { return shows("после темы"); }, kServerWaitMs));
    EXPECT_EQ(view_->pins()->index(), 0u);
    // Not even a signal without a change is accepted, since the bar on the screen would be
    // refreshed by it.
    EXPECT_EQ(pinned.size(), 0);

    // An event that cannot be read says so.
    bob("PUT", state, {{"pinned", {first, second, "$missing:localhost"}}});
    // An unreadable event gets an entry among the previews too. That is what ends its loading;
    // without it the bar could not tell "not available" from "not here yet".
    ASSERT_TRUE(wait_until([&] { return view_->pins()->previews().contains("$missing:localhost"); }, kServerWaitMs));
    // A changed list moves the bar to its newest pin, index 2 of three, although the user had
    // stepped to index 0 before. Only changes that leave the list alone keep the user's place.
    EXPECT_EQ(view_->pins()->index(), 2u);
    EXPECT_EQ(view_->pins()->text(), QStringLiteral("Сообщение недоступно"));
    EXPECT_TRUE(view_->pins()->sender().isEmpty());
}

// Dropping the view while its requests are out: nothing reaches it afterwards, nothing crashes.
TEST_F(RoomViewTest, DroppingTheViewMidLoad) {
    // The prefix ends at the room's own path, so it delays whatever the view asks about this room
    // and not just the history. The 800 ms leave enough time to drop the view while answers are
    // still out.
    server_->request(
        "POST", "/_test/delay",
        {{"path_prefix", std::string(kApi) + "rooms/" + rooms_.at("Лента") + "/"}, {"count", 10}, {"ms", 800}});
    open("Лента");
    // Makes sure that a page request is under way. Dropping the view earlier would test nothing
    // but an unused object.
    ASSERT_TRUE(wait_until([&] { return view_->history_state() == History::Loading; }, kServerWaitMs));
    view_.reset();
    // Longer than the 800 ms delay, and it runs the event loop, so late answers really are
    // delivered while no view exists. A plain sleep would keep them in the queue.
    QTest::qWait(1500);  // the delayed answers arrive and are dropped
    // A new view on the same session must open normally, which shows that the dropped one left
    // nothing behind in the session that stands in its way.
    open("Лента");
    ASSERT_TRUE(opened());
    EXPECT_EQ(view_->open_state(), RoomView::OpenState::Open);
}

// What the composer sends, read back from the server's record: Markdown, a reply, an edit.
TEST_F(RoomViewTest, SendsRepliesAndEditsReachTheServer) {
    open("Тихая");
    ASSERT_TRUE(opened());
    ASSERT_TRUE(wait_until([&] { return shows("привет"); }, kServerWaitMs));
    record(std::string(kApi) + "rooms/");
    auto* composer = view_->composer();
    // Appends to the caller's vector and never clears it, because each poll of the record returns
    // just the new requests. Hence the same vector counts on through the test: 1 after the
    // message, 2 after the reply, 3 after the edit.
    const auto sent_messages = [&](std::vector<json>& out) {
        for (const auto& r : recorded())
            if (r["method"] == "PUT" && r["path"].get<std::string>().find("/send/m.room.message/") != std::string::npos)
                out.push_back(json::parse(r["body"].get<std::string>()));
    };
    std::vector<json> bodies;

    // The spaces and the line break around the text are cut before sending, while the asterisks
    // stay in the plain body and become a tag in the formatted one.
    composer->set_text(QStringLiteral("  **жирный** текст \n"));
    // The true result says that the composer used the key itself. The field is then cleared
    // without waiting for the server, which the next line checks before the event loop runs again.
    EXPECT_TRUE(composer->handle_key(Qt::Key_Return, Qt::NoModifier));
    EXPECT_TRUE(composer->text().isEmpty());
    ASSERT_TRUE(wait_until(
        [&] {
            sent_messages(bodies);
            return bodies.size() == 1;
        },
        kServerWaitMs));
    EXPECT_EQ(bodies[0]["body"], "**жирный** текст");
    EXPECT_EQ(bodies[0]["format"], "org.matrix.custom.html");
    EXPECT_EQ(bodies[0]["formatted_body"], "<strong>жирный</strong> текст");
    EXPECT_FALSE(bodies[0].contains("m.relates_to"));

    // A reply to Bob's message.
    const auto hello = view_->timeline()->find([&] {
        for (const auto& row : view_->rows())
            if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                if (m->entry->plain_text && m->entry->plain_text->str() == "привет") return row.id.str();
        return std::string();
    }());
    // The lookup gives no index for an unknown row id, including the empty one that the lambda
    // returns when the text is missing. It has to be checked before it is dereferenced.
    ASSERT_TRUE(hello);
    const auto& hello_row = view_->rows()[*hello];
    // The event id is copied out now, because the row it comes from can change or move as soon as
    // the sent reply enters the timeline.
    const std::string hello_event = std::get<kivo::content::TimelineEntry::Message>(hello_row.kind)
                                        .entry->event_id->str();
    view_->start_reply(QString::fromStdString(hello_row.id.str()));
    EXPECT_EQ(composer->target_title(), QStringLiteral("Ответ: \u2068Bob Stone\u2069"));
    composer->set_text(QStringLiteral("и тебе"));
    composer->send_message();
    ASSERT_TRUE(wait_until(
        [&] {
            sent_messages(bodies);
            return bodies.size() == 2;
        },
        kServerWaitMs));
    EXPECT_EQ(bodies[1]["m.relates_to"]["m.in_reply_to"]["event_id"], hello_event);

    // Up in the empty composer edits the newest own message once it is sent.
    ASSERT_TRUE(wait_until(
        [&] {
            // A message that was just sent has no event id until the server has accepted it. An
            // edit names the event it replaces, so pressing Up before this wait ends would find
            // nothing it could edit.
            const auto* m = view_->last_editable_message();
            return m && m->event_id && m->plain_text && m->plain_text->str() == "и тебе";
        },
        kServerWaitMs));
    // Read before the edit is made, so that the replacement can be compared with the reply's own
    // event id and not with an id taken later.
    const std::string reply_event = view_->last_editable_message()->event_id->str();
    EXPECT_TRUE(composer->handle_key(Qt::Key_Up, Qt::NoModifier));
    EXPECT_EQ(composer->text(), QStringLiteral("и тебе"));
    composer->set_text(QStringLiteral("и тебе привет"));
    composer->send_message();
    ASSERT_TRUE(wait_until(
        [&] {
            sent_messages(bodies);
            return bodies.size() == 3;
        },
        kServerWaitMs));
    EXPECT_EQ(bodies[2]["m.relates_to"]["rel_type"], "m.replace");
    EXPECT_EQ(bodies[2]["m.relates_to"]["event_id"], reply_event);
    // The new text travels in m.new_content, and the relation above names the original event. A
    // client that follows the standard replaces the old text with this one and shows no second
    // message.
    EXPECT_EQ(bodies[2]["m.new_content"]["body"], "и тебе привет");
    EXPECT_TRUE(view_->notice().isEmpty());
}

// Watches both directions: the notices that writing causes at the server, and that Alice's own
// typing does not come back to her as somebody else's.
TEST_F(RoomViewTest, TypingNoticesReachTheServer) {
    kivo::ui::room::RoomViewOptions options;
    // A text that is set once and not touched again counts as idle after 400 ms. That brings the
    // "off" notice within the test's time, with no further key press and without sending the
    // message.
    options.composer.typing_idle = std::chrono::milliseconds(400);
    open("Тихая", options);
    ASSERT_TRUE(opened());
    ASSERT_TRUE(view_->has_timeline());
    record(std::string(kApi) + "rooms/");
    // Reads one value from each typing request, in the order in which the server recorded them.
    // The order is what the comparison with {true, false} depends on.
    const auto typing = [&](std::vector<bool>& out) {
        for (const auto& r : recorded())
            if (r["path"].get<std::string>().find("/typing/") != std::string::npos)
                out.push_back(json::parse(r["body"].get<std::string>()).value("typing", false));
    };
    std::vector<bool> notices;
    view_->composer()->set_text(QStringLiteral("пишу"));
    ASSERT_TRUE(wait_until(
        [&] {
            typing(notices);
            return notices.size() == 2;
        },
        kServerWaitMs));
    EXPECT_EQ(notices, (std::vector<bool>{true, false}));  // on, then off after the idle time
    // Our own notice never shows as someone typing.
    QTest::qWait(300);
    // Checked after a short wait with the event loop running, so that a sync answer naming Alice
    // as typing had time to arrive. Right after the send the list would be empty in any case.
    EXPECT_TRUE(view_->typing_users().empty());
}

// The attach menu's "Голосование" asks the main view for the poll composer of this room, once.
TEST_F(RoomViewTest, TheAttachMenuAsksForThePollComposer) {
    open("Тихая");
    // The screen belongs to the test body and uses the view without owning it. It is destroyed
    // when the body ends, before TearDown frees view_, so no QML binding is left on a dead object.
    kivo::test::ViewHarness screen({900, 640});
    ASSERT_TRUE(screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
        << screen.error().toStdString();
    ASSERT_TRUE(screen.show());
    ASSERT_TRUE(opened());
    // Created before the clicks so that nothing is missed. The count must be exactly 1: an entry
    // wired up twice would open the poll composer twice.
    QSignalSpy events(view_.get(), &RoomView::viewEvent);
    ASSERT_TRUE(screen.click("attach"));
    ASSERT_TRUE(screen.wait_shown("attach-poll"));
    ASSERT_TRUE(screen.click("attach-poll"));
    ASSERT_TRUE(wait_until([&] { return events.count() == 1; }, kServerWaitMs));
    EXPECT_EQ(events.at(0).at(0).value<kivo::ui::room::RoomViewEvent>().kind,
              kivo::ui::room::RoomViewEvent::Kind::OpenPollComposer);
    EXPECT_FALSE(screen.shown("attach-poll"));  // the menu closed
}

// The screen: header, rows, and the composer's keys through the real TextArea.
TEST_F(RoomViewTest, TheScreenShowsTheRoomAndEnterSends) {
    open("Тихая");
    kivo::test::ViewHarness screen({900, 640});
    ASSERT_TRUE(screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
        << screen.error().toStdString();
    ASSERT_TRUE(screen.show());
    ASSERT_TRUE(opened());
    EXPECT_EQ(screen.text("room-name"), QStringLiteral("Тихая"));
    EXPECT_EQ(screen.text("room-subtitle"), QStringLiteral("2 участника"));
    EXPECT_FALSE(screen.shown("pinned"));  // nothing pinned: no bar
    ASSERT_TRUE(wait_until([&] { return shows("привет"); }, kServerWaitMs));
    record(std::string(kApi) + "rooms/");

    // The click gives the text field the keyboard focus; the typed characters and keys below go to
    // whatever item has it.
    screen.click("composer-input");
    screen.type(QStringLiteral("hello"));
    screen.key(Qt::Key_Return, Qt::ShiftModifier);  // a line break
    screen.type(QStringLiteral("world"));
    // Read from the composer object, while the text was typed into the field: the two have to stay
    // in step. Shift with Return gave a line break and did not send.
    EXPECT_EQ(view_->composer()->text(), QStringLiteral("hello\nworld"));
    EXPECT_TRUE(screen.find("send")->property("enabled").toBool());
    screen.shoot("room-composer");
    screen.key(Qt::Key_Return);
    // Read from the field itself this time, so clearing after a send is checked on its way back
    // from the composer to the screen.
    EXPECT_EQ(screen.text("composer-input"), QString());
    std::vector<json> bodies;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : recorded())
                if (r["path"].get<std::string>().find("/send/m.room.message/") != std::string::npos)
                    bodies.push_back(json::parse(r["body"].get<std::string>()));
            // Any match ends the wait, as the loop adds to bodies what each poll brings. The body
            // checked afterwards still has its line break, so the two lines went out as one
            // message.
            return !bodies.empty();
        },
        kServerWaitMs));
    EXPECT_EQ(bodies[0]["body"], "hello\nworld");
    ASSERT_TRUE(wait_until([&] { return shows("hello\nworld"); }, kServerWaitMs));
    screen.shoot("room");
}

// Actions on a message reach the server; a refused one says which action failed.
TEST_F(RoomViewTest, MessageActionsAndTheirFailures) {
    open("Тихая");
    ASSERT_TRUE(opened());
    ASSERT_TRUE(wait_until([&] { return shows("привет"); }, kServerWaitMs));
    // Returns the id and not the position of a row, since rows can move as messages arrive. An
    // empty result means that no loaded message has exactly this text.
    const auto row_of = [&](const std::string& text) {
        for (const auto& row : view_->rows())
            if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                if (m->entry->plain_text && m->entry->plain_text->str() == text)
                    return QString::fromStdString(row.id.str());
        return QString();
    };
    record(std::string(kApi) + "rooms/");
    view_->toggle_reaction(row_of("привет"), QStringLiteral("👍"));
    std::vector<json> requests;
    // Everything read is kept and the whole list is searched each time. The reaction may then
    // arrive in any poll, together with other requests about the room, without being lost.
    const auto collect = [&] {
        for (const auto& r : recorded()) requests.push_back(r);
    };
    ASSERT_TRUE(wait_until(
        [&] {
            collect();
            return std::any_of(requests.begin(), requests.end(), [](const json& r) {
                return r["path"].get<std::string>().find("/send/m.reaction/") != std::string::npos &&
                       json::parse(r["body"].get<std::string>())["m.relates_to"]["key"] == "👍";
            });
        },
        kServerWaitMs));

    // Alice may not pin in Bob's room: the server refuses and the line says so.
    view_->set_pinned(
        QString::fromStdString(std::get<kivo::content::TimelineEntry::Message>(
                                   view_->rows()[*view_->timeline()->find(row_of("привет").toStdString())].kind)
                                   .entry->event_id->str()),
        true);
    // The first notice of this test: the reaction before it succeeded and left the line empty.
    // What is waited for is therefore the refusal of the pin.
    ASSERT_TRUE(wait_until([&] { return !view_->notice().isEmpty(); }, kServerWaitMs));
    // Just the beginning is compared; it names the action that failed. The rest is the reason,
    // whose wording comes from below the view.
    EXPECT_TRUE(view_->notice().startsWith(QStringLiteral("Не удалось закрепить: "))) << view_->notice().toStdString();

    // Her own message can be deleted.
    view_->composer()->set_text(QStringLiteral("удалю"));
    view_->composer()->send_message();
    ASSERT_TRUE(wait_until(
        [&] {
            // Deleting asks the server to redact an event, which takes an event id, so the test
            // waits until the sent message has one.
            const auto* m = view_->last_editable_message();
            return m && m->event_id && m->plain_text && m->plain_text->str() == "удалю";
        },
        kServerWaitMs));
    view_->delete_message(row_of("удалю"));
    // The text leaves the list once the message counts as deleted; texts() passes over rows
    // without plain text, so the row itself may stay.
    ASSERT_TRUE(wait_until([&] { return !shows("удалю"); }, kServerWaitMs));
}

// A vote shows at once and reaches the server; a vote the server refuses is taken back from what
// is shown, with a notice, and what shows is the server's record again.
TEST_F(RoomViewTest, PollVotesAndARefusedVote) {
    // Two answers, of which one may be chosen. That limit decides what a second vote means below:
    // it replaces the first and does not add to it.
    auto start = kivo::backend::poll_start_content("Чай или кофе?", {"Чай", "Кофе"}, 1,
                                                   kivo::backend::PollKind::Disclosed);
    ASSERT_TRUE(start);
    // Sent before the room is opened, so the poll arrives with the history. Its event id is the
    // one fixed point for finding the row later.
    const std::string poll_event = bob("PUT",
                                       room_path(rooms_.at("Тихая")) + "/send/org.matrix.msc3381.poll.start/poll1",
                                       *start)
                                       .body.value("event_id", "");
    ASSERT_FALSE(poll_event.empty());
    open("Тихая");
    ASSERT_TRUE(opened());
    // Searched anew on each call, because a position found once may be wrong after the next sync.
    // It is empty until the poll has loaded.
    const auto poll_row = [&]() -> std::optional<int> {
        for (int i = 0; i < view_->timeline()->rowCount(); ++i) {
            const auto index = view_->timeline()->index(i);
            if (view_->timeline()->data(index, TimelineModel::EventIdRole).toString().toStdString() == poll_event)
                return i;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(wait_until([&] { return poll_row().has_value(); }, kServerWaitMs));
    // Dereferences poll_row() without a check, which holds only after the wait above has seen the
    // row. The answers are read through the model's role, so the test sees the same data as the
    // screen.
    const auto answers = [&] {
        return view_->timeline()
            ->data(view_->timeline()->index(*poll_row()), TimelineModel::PollRole)
            .toMap()["answers"]
            .toList();
    };
    // Collects the chosen answers in the order of the poll, not in the order of voting. The
    // comparisons with a one-element vector also prove that no other answer is marked.
    const auto chosen = [&] {
        std::vector<std::string> out;
        for (const auto& a : answers())
            if (a.toMap()["chosen"].toBool()) out.push_back(a.toMap()["id"].toString().toStdString());
        return out;
    };
    const QString item =
        view_->timeline()->data(view_->timeline()->index(*poll_row()), TimelineModel::ItemIdRole).toString();
    const QString answer_id_1 = answers()[0].toMap()["id"].toString();
    const QString answer_id_2 = answers()[1].toMap()["id"].toString();

    record(std::string(kApi) + "rooms/");
    view_->vote_poll(item, answer_id_1);
    // There is no wait between the vote and this check, so the mark cannot come from the server's
    // answer.
    EXPECT_EQ(chosen(), std::vector<std::string>{answer_id_1.toStdString()});  // before the server answered
    ASSERT_TRUE(wait_until(
        [&] {
            // Each poll of the record uses up what it reads, so the first vote found decides the
            // wait at once. Requests of other kinds are passed over.
            for (const auto& r : recorded()) {
                if (r["path"].get<std::string>().find("/send/org.matrix.msc3381.poll.response/") == std::string::npos)
                    continue;
                const auto body = json::parse(r["body"].get<std::string>());
                return body["org.matrix.msc3381.poll.response"]["answers"] == json::array({answer_id_1.toStdString()});
            }
            return false;
        },
        kServerWaitMs));
    // The server's record of the vote comes back through sync.
    ASSERT_TRUE(wait_until(
        [&] {
            // That the server got the request is not enough for the next step. The vote has to be
            // in the poll's own record in the timeline, since that is what the display falls back
            // to when the following vote is refused.
            const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(
                &view_->rows()[*view_->timeline()->find(item.toStdString())].kind);
            const auto* p = m ? std::get_if<kivo::content::MessageContent::Poll>(&(*m->entry).content.kind) : nullptr;
            return p && p->poll.votes.contains(answer_id_1.toStdString());
        },
        kServerWaitMs));

    // Placed after the first vote has fully arrived, or the refusal would hit that one. The helper
    // plants one refusal for each spelling of the room id.
    ASSERT_NO_FATAL_FAILURE(refuse_next_send("Тихая"));
    view_->vote_poll(item, answer_id_2);
    // Answer 2 alone is shown: the limit of one choice has moved the mark at once, although the
    // server is about to refuse this vote.
    EXPECT_EQ(chosen(), std::vector<std::string>{answer_id_2.toStdString()});
    ASSERT_TRUE(wait_until([&] { return !view_->notice().isEmpty(); }, kServerWaitMs));
    EXPECT_TRUE(view_->notice().startsWith(QStringLiteral("Не удалось проголосовать: ")))
        << view_->notice().toStdString();
    // The display returns to answer 1 and not to "no vote". Taking back the pending vote uncovers
    // what the server holds.
    EXPECT_EQ(chosen(), std::vector<std::string>{answer_id_1.toStdString()});  // the server's vote again
}

// A second user sends one message of each kind; the open room shows each as its own body.
TEST_F(RoomViewTest, EveryContentKindFromAnotherUser) {
    const std::string room = rooms_.at("Тихая");
    int txn = 0;
    // Returns the event id, which serves as the key of the expected map. The check inside is an
    // EXPECT because a fatal assertion may be used only in a function that returns nothing.
    const auto send = [&](const std::string& type, const json& content) {
        const auto answer = bob("PUT", room_path(room) + "/send/" + type + "/kind" + std::to_string(++txn), content);
        EXPECT_EQ(answer.status, 200) << type;
        return answer.body.value("event_id", "");
    };
    // Pictures reach QML through the session's media cache, which the signed-in app installs.
    kivo::media::MediaCache::install(std::make_shared<kivo::media::MediaCache>(
        kivo::media::session_media_loader(session_->client), owner_.handle()));
    // Takes the cache out of its global place on every way out of the test, including a failed
    // ASSERT. Its loader uses the client of this session, which must not serve the tests that
    // follow.
    struct Uninstall {
        ~Uninstall() { kivo::media::MediaCache::install(nullptr); }
    } uninstall;
    // Real pictures on the server, as a client sending them uploads them first.
    const auto upload = [&](const std::string& name, const std::string& bytes, const char* type) {
        // Pictures are sent as raw bytes with their own content type, unlike the JSON requests.
        // The answer's content_uri is the address that the message then carries.
        const auto answer = server_->request_raw("POST", "/_matrix/media/v3/upload?filename=" + name,
                                                 QByteArray::fromStdString(bytes), type, bob_.access_token);
        EXPECT_EQ(answer.status, 200) << name;
        return json::parse(answer.raw.toStdString()).value("content_uri", "");
    };
    // Each picture is filled with one colour. The comparison of corner and middle below depends on
    // it: any difference between the two points must come from the rounding.
    const std::string cat = image_bytes(640, 480, QColor(0xd9, 0x8a, 0x3d));
    const std::string frame = image_bytes(320, 240, QColor(0x3d, 0x6f, 0xd9), "jpeg");
    const std::string sticker = image_bytes(256, 256, QColor(0x5a, 0xb5, 0x6e));
    const json info = {{"w", 640}, {"h", 480}, {"mimetype", "image/png"}, {"size", cat.size()}};
    // Filled as the events are sent and compared as a whole with what the model reports, so a
    // missing row and a wrong kind both fail the same wait.
    std::map<std::string, std::string> expected;  // event id -> body kind
    expected[send("m.room.message", {{"msgtype", "m.text"},
                                     {"body", "**жирный** текст"},
                                     {"format", "org.matrix.custom.html"},
                                     {"formatted_body", "<strong>жирный</strong> текст"}})] = "text";
    expected[send("m.room.message", {{"msgtype", "m.notice"}, {"body", "служебное"}})] = "notice";
    expected[send("m.room.message", {{"msgtype", "m.emote"}, {"body", "машет рукой"}})] = "emote";
    expected[send(
        "m.room.message",
        {{"msgtype", "m.image"}, {"body", "cat.png"}, {"url", upload("cat.png", cat, "image/png")}, {"info", info}})] =
        "image";
    // The clip's own address has no upload behind it. The bubble needs only the preview picture,
    // which is a real upload, and the test does not play the video.
    expected[send("m.room.message", {{"msgtype", "m.video"},
                                     {"body", "clip.mp4"},
                                     {"url", "mxc://localhost/clip"},
                                     {"info",
                                      {{"w", 320},
                                       {"h", 240},
                                       {"mimetype", "video/mp4"},
                                       {"thumbnail_url", upload("clip.jpg", frame, "image/jpeg")},
                                       {"thumbnail_info", {{"w", 320}, {"h", 240}, {"mimetype", "image/jpeg"}}}}}})] =
        "video";
    expected[send("m.room.message", {{"msgtype", "m.file"},
                                     {"body", "report.pdf"},
                                     {"url", "mxc://localhost/report"},
                                     {"info", {{"size", 123456}, {"mimetype", "application/pdf"}}}})] = "file";
    expected[send("m.room.message", {{"msgtype", "m.audio"},
                                     {"body", "voice.ogg"},
                                     {"url", "mxc://localhost/voice"},
                                     {"info", {{"duration", 4200}, {"mimetype", "audio/ogg"}}}})] = "audio";
    expected[send("m.room.message", {{"msgtype", "m.location"}, {"body", "Москва"}, {"geo_uri", "geo:55.75,37.61"}})] =
        "location";
    expected[send("m.sticker",
                  {{"body", "стикер"},
                   {"url", upload("sticker.png", sticker, "image/png")},
                   {"info", {{"w", 256}, {"h", 256}, {"mimetype", "image/png"}, {"size", sticker.size()}}}})] =
        "sticker";
    auto poll = kivo::backend::poll_start_content("Когда?", {"Сегодня", "Завтра"}, 1,
                                                  kivo::backend::PollKind::Disclosed);
    ASSERT_TRUE(poll);
    expected[send("org.matrix.msc3381.poll.start", *poll)] = "poll";
    const std::string gone = send("m.room.message", {{"msgtype", "m.text"}, {"body", "удалю"}});
    // Redacting keeps the event in the timeline under the same id but empties its content, so the
    // kind expected for that id is "redacted" and not "text".
    ASSERT_EQ(bob("PUT", room_path(room) + "/redact/" + encode_segment(gone) + "/r1", json::object()).status, 200);
    expected[gone] = "redacted";
    // Alice has received no key for this session id, so decryption has to fail and the row must
    // show as such and not vanish.
    expected[send("m.room.encrypted", {{"algorithm", "m.megolm.v1.aes-sha2"},
                                       {"sender_key", "c2VuZGVya2V5"},
                                       {"device_id", "BOBDEVICE"},
                                       {"session_id", "bm8tc3VjaC1zZXNzaW9u"},
                                       {"ciphertext", "bm90IHJlYWxseSBjaXBoZXJ0ZXh0"}})] = "undecryptable";

    open("Тихая");
    kivo::test::ViewHarness screen({900, 1400});
    ASSERT_TRUE(screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
        << screen.error().toStdString();
    ASSERT_TRUE(screen.show());
    ASSERT_TRUE(opened());
    // Collects only the events sent here. The seeded greeting and rows without an event id would
    // otherwise make the comparison fail.
    const auto kinds = [&] {
        std::map<std::string, std::string> out;
        auto* model = view_->timeline();
        for (int i = 0; i < model->rowCount(); ++i) {
            const auto index = model->index(i);
            const auto event = model->data(index, TimelineModel::EventIdRole).toString().toStdString();
            if (expected.contains(event))
                out[event] = model->data(index, TimelineModel::BodyKindRole).toString().toStdString();
        }
        return out;
    };
    // The text after the assertion is built only when it fails; it lists what was seen, since a
    // map comparison inside a wait gives no detail of its own.
    ASSERT_TRUE(wait_until([&] { return kinds() == expected; }, kServerWaitMs)) << [&] {
        std::string seen;
        for (const auto& [event, kind] : kinds()) seen += event + "=" + kind + " ";
        return seen;
    }();

    // Each body has its own element on the screen.
    const auto row_id = [&](const std::string& event) {
        // The row is looked up by event id each time, because element names contain the row's item
        // id and the position can change between two uses.
        const int row = view_->timeline()->row_of_event(QString::fromStdString(event));
        return view_->timeline()->data(view_->timeline()->index(row), TimelineModel::ItemIdRole).toString();
    };
    // The element's name depends on the kind: the three text kinds share "body-", and the three
    // with a picture share "media-". Location, redacted and undecryptable have no case of their
    // own and end up at "marker-".
    for (const auto& [event, kind] : expected) {
        const QString id = row_id(event);
        QString element;
        if (kind == "text" || kind == "notice" || kind == "emote") element = "body-" + id;
        else if (kind == "image" || kind == "video" || kind == "sticker") element = "media-" + id;
        else if (kind == "file") element = "download-" + id;
        else if (kind == "audio") element = "audio-" + id;
        else if (kind == "poll") element = "poll-total-" + id;
        else element = "marker-" + id;
        // The events do not all have to fit into the window, and an element is looked for as
        // shown. Each row is therefore brought into view first.
        view_->scroll_to_event(QString::fromStdString(event));
        EXPECT_TRUE(screen.wait_shown(element, kServerWaitMs)) << kind << " " << element.toStdString();
    }
    const auto marker_of = [&](const char* kind) {
        for (const auto& [event, k] : expected)
            if (k == kind) return screen.text("marker-" + row_id(event));
        return QString();
    };
    EXPECT_EQ(marker_of("location"), QStringLiteral("📍 Москва"));
    EXPECT_EQ(marker_of("redacted"), QStringLiteral("Сообщение удалено"));
    // The pictures load from the server as they do in the program.
    for (const auto& [event, kind] : expected) {
        if (kind != "image" && kind != "video" && kind != "sticker") continue;
        view_->scroll_to_event(QString::fromStdString(event));
        ASSERT_TRUE(screen.wait_shown("media-" + row_id(event), kServerWaitMs)) << kind;
        auto* picture = screen.find("picture-" + row_id(event));
        ASSERT_NE(picture, nullptr) << kind;
        const auto status = [&] { return picture->property("status").toInt(); };
        // Waits for success or error, whichever comes first. A failed picture then ends the wait
        // at once and is reported by the check below, instead of using up the full minute.
        ASSERT_TRUE(wait_until([&] { return status() == 1 || status() == 3; }, kServerWaitMs)) << kind;
        EXPECT_EQ(status(), 1) << kind;  // Ready, not Error
        // A photo's and a video's corners are rounded, a sticker's are not: the corner pixel is the
        // row's colour or the picture's.
        ASSERT_TRUE(wait_until([&] { return picture->isVisible(); }, kServerWaitMs));
        // Taken from the window as drawn, because the rounding exists only in the rendered result
        // and not in the picture's data.
        const QImage drawn = screen.window()->grabWindow();
        // One pixel in from the corner on both axes lies outside the curve of a rounded corner but
        // inside a square one. Scene positions serve directly as pixels of the grabbed image,
        // which needs a device pixel ratio of 1.
        const QPointF corner = picture->mapToScene({1, 1});
        const QPointF middle = picture->mapToScene({picture->width() / 2, picture->height() / 3});
        const QColor at_corner = drawn.pixelColor(corner.toPoint());
        const QColor at_middle = drawn.pixelColor(middle.toPoint());
        if (kind == "sticker") {
            EXPECT_EQ(at_corner, at_middle) << kind;
        } else {
            EXPECT_NE(at_corner, at_middle) << kind;
        }
    }
    screen.shoot("room-every-kind");
}

// An audio message plays in the one player: the track and the time follow it, a click on the track
// seeks, and the save button writes the clip where the user chose, as a file's "Скачать" does.
TEST_F(RoomViewTest, AudioPlaysSeeksAndSaves) {
    using namespace kivo::media::audio;
    // These bytes are no playable audio and need not be: the player is replaced below, and only
    // their way from the server to the player and to the saved file is compared.
    const QByteArray clip("OggS звук для проверки");
    const auto upload = server_->request_raw("POST", "/_matrix/media/v3/upload?filename=voice.ogg", clip, "audio/ogg",
                                             bob_.access_token);
    ASSERT_EQ(upload.status, 200);
    const std::string uri = json::parse(upload.raw.toStdString())["content_uri"];
    ASSERT_EQ(bob("PUT", room_path(rooms_.at("Тихая")) + "/send/m.room.message/a1",
                  {{"msgtype", "m.audio"},
                   {"body", "voice.ogg"},
                   {"url", uri},
                   {"info", {{"duration", 4000}, {"mimetype", "audio/ogg"}}}})
                  .status,
              200);
    kivo::media::MediaCache::install(std::make_shared<kivo::media::MediaCache>(
        kivo::media::session_media_loader(session_->client), owner_.handle()));
    // The system's player is the one part not run here: it reports what the test sets.
    PlayerStatus status;
    std::string played;
    // The factory runs when a clip has been downloaded and is about to play. It copies the file's
    // bytes into played, which shows what arrived, and returns a player that works on status: the
    // test writes a position there and reads back where a seek went.
    AudioPlayback::ensure(dir_.path() / "audio", [&](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        played.assign(std::istreambuf_iterator<char>(in), {});
        return kivo::Result<std::unique_ptr<ClipPlayer>>(
            std::make_unique<timeline_fixtures::StatusClipPlayer>(&status));
    });
    // Declared after status and played, so it is destroyed before them: the playback lets go of
    // its pointer to status while that still exists. The player is reset before the cache is
    // removed.
    struct Uninstall {
        ~Uninstall() {
            AudioPlayback::reset_for_tests();
            kivo::media::MediaCache::install(nullptr);
        }
    } uninstall;

    open("Тихая");
    kivo::test::ViewHarness screen({900, 700});
    ASSERT_TRUE(screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
        << screen.error().toStdString();
    ASSERT_TRUE(screen.show());
    ASSERT_TRUE(opened());
    QString id;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& row : view_->rows())
                if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                    if (std::holds_alternative<kivo::content::MessageContent::Audio>(m->entry->content.kind))
                        id = QString::fromStdString(row.id.str());
            return !id.isEmpty();
        },
        kServerWaitMs));
    const QString card = "audio-" + id;
    ASSERT_TRUE(screen.wait_shown(card + "-play", kServerWaitMs));
    // The declared duration of 4000 ms reads 0:04. No download has happened yet, so this comes
    // from the message alone.
    EXPECT_EQ(screen.text(card + "-status"), "0:04");

    // A download the server refuses: the card says so in the danger colour, and play tries again.
    ASSERT_EQ(server_
                  ->request("POST", "/_test/fail",
                            {{"method", "GET"},
                             {"path_prefix", "/_matrix/client/v1/media/download/"},
                             {"count", 1},
                             {"status", 403},
                             {"errcode", "M_FORBIDDEN"}})
                  .status,
              200);
    ASSERT_TRUE(screen.click(card + "-play"));
    ASSERT_TRUE(wait_until([&] { return screen.text(card + "-status") == "Формат не поддерживается"; }, kServerWaitMs))
        << screen.text(card + "-status").toStdString();
    ASSERT_NE(kivo::ui::Theme::instance(), nullptr);
    EXPECT_EQ(screen.find(card + "-status")->property("colour").value<QColor>(), kivo::ui::Theme::instance()->danger());
    // The factory was not called, so the refused download was not handed to a player as an empty
    // or partial clip.
    EXPECT_TRUE(played.empty());
    EXPECT_FALSE(screen.find(card + "-knob")->isVisible());

    // The planted failure had a count of 1 and is used up, so the same button now gets the clip.
    // That also shows that the first failure was not remembered as final.
    ASSERT_TRUE(screen.click(card + "-play"));
    // The clip comes down from the server into the player.
    ASSERT_TRUE(wait_until([&] { return played == clip.toStdString(); }, kServerWaitMs));
    // Sets a length of 4 s and a position of 1.2 s. The time drops the fraction and reads 0:01,
    // and 1.2 / 4 is 0.3, the share of the track that must be filled.
    status = {true, 4, 1.2, false, false, true};
    ASSERT_TRUE(wait_until([&] { return screen.text(card + "-status") == "0:01 / 0:04"; }, kServerWaitMs))
        << screen.text(card + "-status").toStdString();
    auto* track = screen.find(card + "-track");
    ASSERT_NE(track, nullptr);
    EXPECT_NEAR(screen.find(card + "-fill")->width(), track->width() * 0.3, 1);
    EXPECT_TRUE(screen.find(card + "-knob")->isVisible());

    // Three quarters along the track: the player goes to 3 s, the track and the time follow.
    screen.click_at(track->mapToScene({track->width() * 0.75, track->height() / 2}).toPoint());
    // A click at 0.75 of a 4 s clip means 3.0 s. The tolerance is there because the click falls on
    // a whole pixel, which can be slightly off the exact share.
    EXPECT_NEAR(status.position, 3.0, 0.1);
    ASSERT_TRUE(wait_until([&] { return screen.text(card + "-status") == "0:03 / 0:04"; }, kServerWaitMs));
    EXPECT_NEAR(screen.find(card + "-fill")->width(), track->width() * 0.75, 1.5);

    // Save: the sender's name is suggested, and the clip is written where the user chose.
    QSignalSpy dialog(view_->media(), &kivo::ui::room::RoomMedia::saveDialogRequested);
    ASSERT_TRUE(screen.click(card + "-save"));
    // Checked without a wait: the request for a dialog is sent during the click. The test then
    // plays the dialog's part and passes the chosen path itself.
    ASSERT_EQ(dialog.size(), 1);
    EXPECT_EQ(dialog[0][2].toString(), "voice.ogg");
    const auto target = dir_.path() / "сохранено.ogg";
    view_->media()->save_attachment_to(id, QUrl::fromLocalFile(QString::fromStdString(target.string())));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(target); }, kServerWaitMs));
    std::ifstream saved(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), clip.toStdString());
}

// A jump to an old message opens a timeline around it; the way back is the live timeline.
TEST_F(RoomViewTest, JumpsAroundAnOldEventAndBack) {
    // dir=b reads backwards from the newest event, and the limit of 200 is above the 120 messages
    // plus the few state events of the room, so the old message is on this one page.
    const auto page = bob("GET", room_path(rooms_.at("Лента")) + "/messages?dir=b&limit=200", nullptr);
    std::string old_event;
    for (const auto& e : page.body["chunk"])
        if (e["content"].value("body", "") == "история 5") old_event = e["event_id"];
    ASSERT_FALSE(old_event.empty());
    open("Лента");
    QSignalSpy scrolled(view_.get(), &RoomView::scrollToItemRequested);
    view_->jump_to_event(QString::fromStdString(old_event));  // right away: it waits for the room
    ASSERT_TRUE(wait_until([&] { return scrolled.size() == 1; }, kServerWaitMs)) << view_->notice().toStdString();
    // The jump has replaced the live list with a window around message 5. The newest message, 119,
    // is therefore missing, which the check two lines below uses as proof.
    EXPECT_TRUE(view_->focused_timeline());
    EXPECT_TRUE(shows("история 5"));
    EXPECT_FALSE(shows("история " + std::to_string(kHistory - 1)));
    // Its row is loaded now: a second jump scrolls at once.
    view_->jump_to_event(QString::fromStdString(old_event));
    // Counted right after the call, without a wait: a row that is already loaded needs no request,
    // just the signal to scroll.
    EXPECT_EQ(scrolled.size(), 2);
    view_->return_to_live_timeline();
    // Two waits for the way back: first the view is no longer on the old event, then the live
    // timeline's newest message is there.
    ASSERT_TRUE(wait_until([&] { return !view_->focused_timeline(); }, kServerWaitMs));
    ASSERT_TRUE(wait_until([&] { return shows("история " + std::to_string(kHistory - 1)); }, kServerWaitMs));

    view_->jump_to_event(QStringLiteral("$nowhere:localhost"));
    ASSERT_TRUE(wait_until([&] { return view_->notice() == QStringLiteral("Сообщение не найдено"); }, kServerWaitMs));
}

// Read marking: only with something unread, an active window and the list at its end.
TEST_F(RoomViewTest, MarksTheRoomReadOnlyWhenTheUserSeesTheEnd) {
    record(std::string(kApi) + "rooms/");
    // The view asks through window_active and gets false, so it starts as if another window were
    // in front. Later the test reports the change through set_window_active instead.
    bool active = false;
    std::vector<std::string> cleared;
    kivo::ui::room::RoomViewOptions options;
    options.window_active = [&] { return active; };
    options.clear_room_toasts = [&](const std::string& room) { cleared.push_back(room); };
    auto room = entry("Тихая");
    // One unread message is the first condition for marking. The view is built by hand here
    // because open() makes its own entry, which would not carry this number.
    room.unread_messages = 1;
    view_ = std::make_unique<RoomView>(owner_.handle(), session_, room, prefs_.get(), options);
    ASSERT_TRUE(opened());
    ASSERT_TRUE(wait_until([&] { return shows("привет"); }, kServerWaitMs));
    // Counts both requests that can mark a room as read, and empties the record while doing so.
    // Callers therefore add the result to sent; a second call alone would forget what the first
    // one saw.
    const auto receipts = [&] {
        int n = 0;
        for (const auto& r : recorded()) {
            const auto path = r["path"].get<std::string>();
            if (path.find("/receipt/") != std::string::npos || path.find("/read_markers") != std::string::npos) ++n;
        }
        return n;
    };
    int sent = receipts();
    EXPECT_EQ(sent, 0);  // the window is not active
    // Leaving the end comes before the window becomes active. In the other order all three
    // conditions could hold for a moment and a receipt would go out.
    view_->set_at_end(false);
    view_->set_window_active(true);
    QTest::qWait(300);
    sent += receipts();
    EXPECT_EQ(sent, 0);  // scrolled up
    EXPECT_TRUE(cleared.empty());
    view_->set_at_end(true);
    ASSERT_TRUE(wait_until([&] { return (sent += receipts()) > 0; }, kServerWaitMs));
    // Exactly one entry: the notifications of this room were cleared once, together with the
    // marking, and not in the two earlier states where nothing was sent.
    EXPECT_EQ(cleared, std::vector<std::string>{rooms_.at("Тихая")});
    QTest::qWait(500);  // the marking in flight ends
    (void)receipts();
    // Nothing unread any more: nothing more is sent.
    room.unread_messages = 0;
    // Hands over the same room with nothing unread, as the room list would after the marking. The
    // window is still active and the list at its end, so the missing unread count is all that
    // holds back a new receipt.
    view_->set_room(room);
    say("Тихая", "ещё");
    ASSERT_TRUE(wait_until([&] { return shows("ещё"); }, kServerWaitMs));
    QTest::qWait(300);
    EXPECT_EQ(receipts(), 0);
}

namespace {

// Picks the sent messages out of one batch of recorded requests and parses their bodies, in the
// order of the record. Reactions, typing and reads do not match the path and drop out.
std::vector<json> sent_events(const json& requests) {
    std::vector<json> out;
    for (const auto& r : requests)
        if (r["method"] == "PUT" && r["path"].get<std::string>().find("/send/m.room.message/") != std::string::npos)
            out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
}

}  // namespace

// Mentions picked with the keyboard in the real composer: each links and notifies its own person,
// a namesake included, and a name that looks like Markdown stays text.
TEST_F(RoomViewTest, MentionsPickedOnTheScreenReachTheServer) {
    open("Упоминания");
    kivo::test::ViewHarness screen({900, 640});
    ASSERT_TRUE(screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
        << screen.error().toStdString();
    ASSERT_TRUE(screen.show());
    ASSERT_TRUE(opened());
    // The suggestions come from the member list, so all four people have to be loaded before
    // anything is typed. With a partial list the count of matches below would be wrong.
    ASSERT_TRUE(wait_until([&] { return view_->members().size() == 4; }, kServerWaitMs)) << view_->members().size();
    record(std::string(kApi) + "rooms/");
    auto* composer = view_->composer();

    screen.click("composer-input");
    screen.type(QStringLiteral("@Bo"));
    ASSERT_TRUE(screen.wait_shown("mention-popup"));
    ASSERT_EQ(composer->mention_model()->rowCount(), 2);  // Bob and his namesake; never Alice herself
    // With two rows, Down goes from 0 to 1, the first Up back to 0, and the second Up past the top
    // to the last row, 1 again.
    screen.key(Qt::Key_Down);
    EXPECT_EQ(composer->mention_selected(), 1);
    screen.key(Qt::Key_Up);
    screen.key(Qt::Key_Up);
    EXPECT_EQ(composer->mention_selected(), 1);  // wrapped
    screen.shoot("composer-mentions");
    // Escape closes just the list of suggestions. The typed "@Bo" stays, and the three Backspaces
    // after it remove exactly those characters.
    screen.key(Qt::Key_Escape);
    EXPECT_FALSE(composer->mentions_open());
    EXPECT_TRUE(screen.wait_gone("mention-popup"));
    EXPECT_EQ(composer->text(), QStringLiteral("@Bo"));
    for (int i = 0; i < 3; ++i) screen.key(Qt::Key_Backspace);

    // Matches the user id, since the display name is "Bob Stone" for both. This is how the test
    // picks the namesake and not Bob.
    screen.type(QStringLiteral("@robert"));
    ASSERT_TRUE(screen.wait_shown("mention0"));
    screen.key(Qt::Key_Tab);
    // The inserted text carries the user id because two members share the name. The other mention
    // below has a unique name and is inserted without an id.
    EXPECT_EQ(composer->text(), QStringLiteral("@Bob Stone (@robert:localhost) "));
    screen.type(QStringLiteral("и @x"));
    ASSERT_TRUE(screen.wait_shown("mention0"));
    screen.key(Qt::Key_Return);  // inserts, does not send
    EXPECT_EQ(composer->text(), QStringLiteral("@Bob Stone (@robert:localhost) и @") + QString::fromUtf8(kEvilName) +
                                    QStringLiteral(" "));
    screen.type(QStringLiteral("привет"));
    // The list is closed now, so the same key that picked a suggestion before sends the message.
    screen.key(Qt::Key_Return);
    EXPECT_TRUE(composer->text().isEmpty());

    std::vector<json> events;
    ASSERT_TRUE(wait_until(
        [&] {
            events = sent_events(recorded());
            return !events.empty();
        },
        kServerWaitMs));
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e["format"], "org.matrix.custom.html");
    // Both links are built from the person's id, with @ written as %40 and the colon as %3A. The
    // label drops the leading @, and the odd name stands inside its label as plain text.
    EXPECT_EQ(e["formatted_body"],
              "<a href=\"https://matrix.to/#/%40robert%3Alocalhost\">Bob Stone (@robert:localhost)</a> и "
              "<a href=\"https://matrix.to/#/%40mallory%3Alocalhost\">x](https://evil.example) [y</a> привет");
    // Compared as a set because the order of the ids has no meaning. Bob is missing from it,
    // although he has the same display name as the person who was picked.
    const auto mentioned = e["m.mentions"]["user_ids"].get<std::set<std::string>>();
    EXPECT_EQ(mentioned, (std::set<std::string>{"@robert:localhost", "@mallory:localhost"}));
    EXPECT_FALSE(e["m.mentions"].contains("room"));
    EXPECT_NE(e["body"].get<std::string>().find("привет"), std::string::npos);
    EXPECT_EQ(e["formatted_body"].get<std::string>().find("href=\"https://evil.example"), std::string::npos);

    // Files waiting under the composer: a thumbnail card, a file card, each with its remove button.
    TempDir files;
    QImage picture(160, 120, QImage::Format_RGB32);
    picture.fill(QColor(70, 130, 180));
    picture.save(QString::fromStdString((files.path() / "фото.png").string()));
    std::ofstream(files.path() / "отчёт.pdf") << "pdf";
    ASSERT_TRUE(composer->add_attachment(files.path() / "фото.png"));
    ASSERT_TRUE(composer->add_attachment(files.path() / "отчёт.pdf"));
    ASSERT_TRUE(screen.wait_shown("remove-1"));
    EXPECT_EQ(screen.find("composer-input")->property("placeholderText").toString(),
              QStringLiteral("Добавьте подпись…"));
    screen.shoot("composer-attachments");
    ASSERT_TRUE(screen.click("remove-0"));
    // The indexes in the button names count from 0. Removing the first card leaves one file, and
    // the PDF moves up to index 0, which the next check reads.
    ASSERT_EQ(composer->attachments().size(), 1u);
    EXPECT_EQ(composer->attachments()[0].name, "отчёт.pdf");
}

// Several files with no caption: the reply goes on the first. A caption with several files goes first
// as its own message with the reply; one file carries its caption itself.
TEST_F(RoomViewTest, AttachmentsCarryTheirCaptionAndReply) {
    TempDir files;
    QImage(8, 6, QImage::Format_RGB32).save(QString::fromStdString((files.path() / "photo.png").string()));
    std::ofstream(files.path() / "notes.txt") << "заметки";
    open("Тихая");
    ASSERT_TRUE(opened());
    ASSERT_TRUE(wait_until([&] { return shows("привет"); }, kServerWaitMs));
    record(std::string(kApi) + "rooms/");
    auto* composer = view_->composer();
    // The row is returned as a copy, so its id stays usable for both replies while sent messages
    // change the timeline. If the greeting were missing, the std::get below would throw on the
    // empty entry.
    const auto hello_row = [&] {
        for (const auto& row : view_->rows())
            if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                if (m->entry->plain_text && m->entry->plain_text->str() == "привет") return row;
        return kivo::content::TimelineEntry{};
    }();
    const std::string hello_event = std::get<kivo::content::TimelineEntry::Message>(hello_row.kind)
                                        .entry->event_id->str();
    const auto add_both = [&] {
        ASSERT_TRUE(composer->add_attachment(files.path() / "photo.png"));
        ASSERT_TRUE(composer->add_attachment(files.path() / "notes.txt"));
    };
    std::vector<json> events;  // the record hands out each request once
    // n is the total since recording began, not the number for this step. Two files give 2, then a
    // caption with two files adds 3 and makes 5, and the last single file makes 6; the indexes
    // into events follow from that.
    const auto wait_events = [&](std::size_t n) {
        return wait_until(
            [&] {
                for (auto& e : sent_events(recorded())) events.push_back(std::move(e));
                return events.size() >= n;
            },
            kServerWaitMs);
    };

    view_->start_reply(QString::fromStdString(hello_row.id.str()));
    add_both();
    composer->send_message();
    ASSERT_TRUE(wait_events(2)) << events.size() << " " << view_->notice().toStdString();
    EXPECT_EQ(events[0]["msgtype"], "m.image");
    EXPECT_EQ(events[0]["body"], "photo.png");
    // The reply belongs to the first event alone. If the second file carried it too, the same
    // answer would appear twice under Bob's message.
    EXPECT_EQ(events[0]["m.relates_to"]["m.in_reply_to"]["event_id"], hello_event);
    EXPECT_EQ(events[1]["msgtype"], "m.file");
    EXPECT_FALSE(events[1].contains("m.relates_to"));

    view_->start_reply(QString::fromStdString(hello_row.id.str()));
    add_both();
    composer->set_text(QStringLiteral("подпись"));
    composer->send_message();
    ASSERT_TRUE(wait_events(5));
    EXPECT_EQ(events[2]["msgtype"], "m.text");
    EXPECT_EQ(events[2]["body"], "подпись");
    EXPECT_EQ(events[2]["m.relates_to"]["m.in_reply_to"]["event_id"], hello_event);
    // Events 3 and 4 are the two files after the caption. They must repeat neither the reply nor
    // the caption, which both went out with event 2.
    for (std::size_t i : {3u, 4u}) {
        EXPECT_FALSE(events[i].contains("m.relates_to")) << i;
        EXPECT_NE(events[i]["body"], "подпись") << i;
    }

    ASSERT_TRUE(composer->add_attachment(files.path() / "notes.txt"));
    composer->set_text(QStringLiteral("одна"));
    composer->send_message();
    ASSERT_TRUE(wait_events(6));
    EXPECT_EQ(events[5]["msgtype"], "m.file");
    // For a single file the caption takes the place of the body, and the real name moves to the
    // filename field, so the receiver still knows what the file is called.
    EXPECT_EQ(events[5]["body"], "одна");
    EXPECT_EQ(events[5]["filename"], "notes.txt");
    EXPECT_TRUE(view_->notice().isEmpty());
}

// The first file is refused by the layer below (its reply target is no event id): nothing went out,
// so the files and the reply come back, and the notice says why.
TEST_F(RoomViewTest, AFailedAttachmentSendPutsBackWhatWasNotSent) {
    TempDir files;
    std::ofstream(files.path() / "a.txt") << "a";
    std::ofstream(files.path() / "b.txt") << "b";
    open("Тихая");
    ASSERT_TRUE(opened());
    auto* composer = view_->composer();
    // Built by hand because no message from the server could have such a target. The item id is
    // valid, so the composer accepts the reply; the event id is not, so the refusal comes only
    // when the file is sent.
    kivo::content::MessageEntry bad;
    bad.item_id = *mx::EventId::parse("$good:localhost");
    bad.event_id = kivo::content::SharedString("не событие");
    bad.sender_name = "Bob";
    bad.content.kind = kivo::content::MessageContent::Text{};
    composer->start_reply(bad);
    ASSERT_TRUE(composer->add_attachment(files.path() / "a.txt"));
    ASSERT_TRUE(composer->add_attachment(files.path() / "b.txt"));
    composer->send_message();
    // Sending empties the composer at once. The files seen again below were therefore put back
    // after the failure, not simply left there.
    EXPECT_EQ(composer->attachments().size(), 0u);
    ASSERT_TRUE(wait_until([&] { return !view_->notice().isEmpty(); }, kServerWaitMs));
    EXPECT_TRUE(view_->notice().startsWith(QStringLiteral("Файл не отправлен: "))) << view_->notice().toStdString();
    // Both files return, in their old order: the second was not sent without the first. The reply
    // target comes back unchanged as well, so the user can cancel it or try again.
    ASSERT_EQ(composer->attachments().size(), 2u);
    EXPECT_EQ(composer->attachments()[0].name, "a.txt");
    EXPECT_EQ(composer->attachments()[1].name, "b.txt");
    ASSERT_TRUE(composer->reply_to());
    EXPECT_EQ(composer->reply_to()->event_id, "не событие");
}

// A video opens from the private folder under its declared type's extension and the last part of its
// name; a file that is no video is never handed over; a save streams to the chosen path.
TEST_F(RoomViewTest, MediaOpensAsItsDeclaredTypeAndSavesWhereChosen) {
    TempDir media;
    // The length is given because the data starts with zero bytes, at which a plain C string would
    // end. The literal is split after \x18 because the f that follows is a hex digit and would be
    // read as part of the escape.
    const QByteArray bytes(
        "\x00\x00\x00\x18"
        "ftypmp42 видео",
        22);
    const auto upload = server_->request_raw("POST", "/_matrix/media/v3/upload?filename=clip", bytes, "video/mp4",
                                             bob_.access_token);
    ASSERT_EQ(upload.status, 200);
    const std::string uri = json::parse(upload.raw.toStdString())["content_uri"];
    const auto post = [&](const json& content) {
        static int txn = 0;
        bob("PUT", room_path(rooms_.at("Тихая")) + "/send/m.room.message/m" + std::to_string(++txn), content);
    };
    // The name tests three steps at once. The last path part is x, a direction override and
    // vom.desktop; the override is dropped, giving xvom.desktop; then the ending is replaced by
    // the one for the declared QuickTime type, giving xvom.mov.
    post({{"msgtype", "m.video"},
          {"body", "../../.local/share/applications/x\u202Evom.desktop"},
          {"url", uri},
          {"info", {{"mimetype", "video/quicktime"}, {"size", bytes.size()}}}});
    // The opposite case: the name ends like a video but the declared type is none. The type
    // decides, so this one must be refused.
    post({{"msgtype", "m.video"},
          {"body", "clip.mp4"},
          {"url", uri},
          {"info", {{"mimetype", "application/x-desktop"}}}});
    post({{"msgtype", "m.file"}, {"body", "../отчёт.pdf"}, {"url", uri}, {"info", {{"mimetype", "application/pdf"}}}});
    // Nothing usable is left after the path parts are taken away, so no name can be suggested for
    // saving.
    post({{"msgtype", "m.file"}, {"body", "/.."}, {"url", uri}});

    std::vector<std::filesystem::path> opened_paths;
    // The test does not create this folder. The view has to make it, which is why the permissions
    // are checked on the folder as well as on the files in it.
    const auto media_folder = media.path() / "private" / "media";
    kivo::ui::room::RoomViewOptions options;
    options.media.media_folder = media_folder;
    // Takes the place of the system's opener: it notes the path and reports success, so no program
    // starts and the file can be examined.
    options.media.open_path = [&](const std::filesystem::path& p) -> kivo::Result<void> {
        opened_paths.push_back(p);
        return {};
    };
    open("Тихая", std::move(options));
    ASSERT_TRUE(opened());
    std::vector<std::string> ids;  // oldest first: the four posted above
    ASSERT_TRUE(wait_until(
        [&] {
            // Rebuilt on each poll, because the rows are a full list and not a record that empties
            // itself. Without clearing, the same ids would be added again and the size would soon
            // pass 4.
            ids.clear();
            for (const auto& row : view_->rows())
                if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                    if (!std::holds_alternative<kivo::content::MessageContent::Text>(m->entry->content.kind))
                        ids.push_back(row.id.str());
            return ids.size() == 4;
        },
        kServerWaitMs));
    const auto id = [&](std::size_t i) { return QString::fromStdString(ids[i]); };

    view_->media()->activate_attachment(id(0));
    view_->media()->activate_attachment(id(0));  // twice: two copies, neither replacing the other
    ASSERT_TRUE(wait_until([&] { return opened_paths.size() == 2; }, kServerWaitMs));
    // The two downloads may finish in either order.
    EXPECT_EQ(std::set<std::filesystem::path>(opened_paths.begin(), opened_paths.end()),
              (std::set<std::filesystem::path>{media_folder / "xvom.mov", media_folder / "xvom (2).mov"}));
    for (const auto& p : opened_paths) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask 07777 cuts off the file type and keeps the permissions with the special bits.
        // 0600 lets just the owner read and write; for the folder, 0700 below adds the right to
        // enter it.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        std::ifstream in(p, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes.toStdString());
    }
    struct stat folder {};
    ASSERT_EQ(::stat(media_folder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    view_->media()->open_media_externally(id(1));
    EXPECT_EQ(view_->notice(), QStringLiteral("Видео не открылось: тип файла не видео"));
    // The notice came at once, but a download could still end in an open call later. The short
    // wait gives it time before the count of 2 is checked again.
    QTest::qWait(200);
    EXPECT_EQ(opened_paths.size(), 2u);

    // A save suggests the last part of the name, then streams to the chosen path.
    QSignalSpy dialog(view_->media(), &kivo::ui::room::RoomMedia::saveDialogRequested);
    view_->media()->activate_attachment(id(2));
    ASSERT_EQ(dialog.size(), 1);
    EXPECT_EQ(dialog[0][2].toString(), QStringLiteral("отчёт.pdf"));
    const auto target = media.path() / "сохранено.pdf";
    view_->media()->save_attachment_to(id(2), QUrl::fromLocalFile(QString::fromStdString(target.string())));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(target); }, kServerWaitMs));
    std::ifstream saved(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), bytes.toStdString());

    // A name with nothing usable left fails; a target that cannot be written says so.
    view_->media()->save_attachment(id(3));
    // The count is still 1 from the file before: without a name no dialog is asked for, and a
    // notice takes its place.
    EXPECT_EQ(dialog.size(), 1);
    EXPECT_EQ(view_->notice(), QStringLiteral("Не удалось скачать: у файла нет имени"));
    view_->media()->save_attachment_to(
        id(2), QUrl::fromLocalFile(QString::fromStdString((media.path() / "нет" / "x.pdf").string())));
    // The earlier notice is still on the line, so waiting for any notice would end at once. The
    // wait is for a text that differs from it; the missing folder then gives a failure with the
    // same beginning.
    ASSERT_TRUE(wait_until([&] { return view_->notice() != QStringLiteral("Не удалось скачать: у файла нет имени"); },
                           kServerWaitMs));
    EXPECT_TRUE(view_->notice().startsWith(QStringLiteral("Не удалось скачать: "))) << view_->notice().toStdString();
}

// An image opens the viewer over the window, from its bubble and from the side column's attachments;
// closing it gives the keyboard back to the composer.
TEST_F(RoomViewTest, ImagesOpenTheViewerFromTheTimelineAndTheAttachments) {
    const std::string png = image_bytes(64, 48, Qt::magenta);
    const auto upload = server_->request_raw("POST", "/_matrix/media/v3/upload?filename=cat.png",
                                             QByteArray::fromStdString(png), "image/png", bob_.access_token);
    ASSERT_EQ(upload.status, 200);
    const std::string uri = json::parse(upload.raw.toStdString())["content_uri"];
    bob("PUT", room_path(rooms_.at("Тихая")) + "/send/m.room.message/img1",
        {{"msgtype", "m.image"},
         {"body", "кот.png"},
         {"url", uri},
         {"info", {{"mimetype", "image/png"}, {"w", 64}, {"h", 48}, {"size", png.size()}}}});
    open("Тихая");
    kivo::test::ViewHarness screen({1000, 700});
    ASSERT_TRUE(screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
        << screen.error().toStdString();
    ASSERT_TRUE(screen.show());
    ASSERT_TRUE(opened());
    QString row;
    // Found by its content kind and not by its text, since the seeded greeting is the only other
    // message. The row id then names the bubble on the screen.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : view_->rows())
                if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&r.kind))
                    if (std::holds_alternative<kivo::content::MessageContent::Image>(m->entry->content.kind))
                        row = QString::fromStdString(r.id.str());
            return !row.isEmpty();
        },
        kServerWaitMs));

    ASSERT_TRUE(screen.wait_shown("media-" + row));
    screen.click("media-" + row);
    ASSERT_TRUE(screen.wait_shown("lightbox", 5000));
    ASSERT_NE(view_->media()->lightbox(), nullptr);
    EXPECT_EQ(view_->media()->lightbox()->title(), QStringLiteral("Bob Stone"));
    EXPECT_EQ(view_->media()->lightbox()->file_name(), QStringLiteral("кот.png"));
    screen.key(Qt::Key_Escape);
    ASSERT_TRUE(screen.wait_gone("lightbox", 5000));
    // The viewer object exists only while it is open. Closing it has to clear the pointer, and the
    // keyboard focus must return to the composer, or typing would go nowhere.
    EXPECT_EQ(view_->media()->lightbox(), nullptr);
    EXPECT_EQ(screen.focused_name(), QStringLiteral("composer-input"));

    // The side column lists its own copy of the image; a click on it opens the same viewer.
    ASSERT_TRUE(screen.wait_shown("attachments"));
    screen.click("attachments");
    ASSERT_TRUE(screen.wait_shown("media-cell-0", kServerWaitMs));
    screen.click("media-cell-0");
    ASSERT_TRUE(screen.wait_shown("lightbox", 5000));
    EXPECT_EQ(view_->media()->lightbox()->file_name(), QStringLiteral("кот.png"));
    screen.shoot("lightbox-from-attachments");
    // Closed through its own method this time, so both ways out are covered: Escape above and the
    // close button's call here.
    view_->media()->lightbox()->close_clicked();
    ASSERT_TRUE(screen.wait_gone("lightbox", 5000));
}

// Files dropped on the room, on the timeline or on the composer's text, are added as picked files
// are, in the order given; what is not a local file is left out and the typed caption stays.
TEST_F(RoomViewTest, DroppedFilesJoinTheAttachmentsInOrder) {
    TempDir files;
    std::ofstream(files.path() / "первый.txt") << "1";
    QImage(8, 6, QImage::Format_RGB32).save(QString::fromStdString((files.path() / "второй.png").string()));
    std::ofstream(files.path() / "третий.pdf") << "3";
    // A folder has a local URL as well, so this checks that being local is not enough to be
    // attached.
    std::filesystem::create_directory(files.path() / "папка");
    const auto url = [&](const char* name) {
        return QUrl::fromLocalFile(QString::fromStdString((files.path() / name).string()));
    };
    open("Тихая");
    kivo::test::ViewHarness screen({900, 640});
    ASSERT_TRUE(screen.load(QUrl("qrc:/Kivo/Ui/Room/RoomView.qml"), {{"view", QVariant::fromValue(view_.get())}}))
        << screen.error().toStdString();
    ASSERT_TRUE(screen.show());
    ASSERT_TRUE(opened());
    auto* composer = view_->composer();
    screen.click("composer-input");
    screen.type(QStringLiteral("подпись"));

    // Sends enter, move and drop in the order in which the window system would. Qt Quick settles
    // on the receiving item during enter and move, so a drop alone would reach nobody. The events
    // merely point to the data, which lives long enough because sendEvent returns after they are
    // handled.
    const auto drop_on = [&](const QString& target, const QList<QUrl>& urls) {
        auto* item = screen.find(target);
        ASSERT_NE(item, nullptr) << target.toStdString();
        const QPoint at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(screen.window(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(screen.window(), &move);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(screen.window(), &drop);
    };
    // Of the four addresses two are kept: the web address is no local file and the folder is no
    // file. The order of the kept ones has to be the order given.
    drop_on("composer-input", {url("первый.txt"), QUrl("https://example.org/x.txt"), url("папка"), url("второй.png")});
    drop_on("timeline", {url("третий.pdf"), url("первый.txt")});  // the first one is already there
    // Two files from the first drop and one new from the second make 3; a path that is already
    // attached is not added again.
    ASSERT_EQ(composer->attachments().size(), 3u);
    EXPECT_EQ(composer->attachments()[0].name, "первый.txt");
    EXPECT_EQ(composer->attachments()[1].name, "второй.png");
    EXPECT_TRUE(composer->attachments()[1].is_image);
    EXPECT_EQ(composer->attachments()[2].name, "третий.pdf");
    EXPECT_EQ(composer->text(), QStringLiteral("подпись"));
    // A text field by itself would insert dropped addresses as text. Both the composer and the
    // field are checked, as the drop went straight onto the field.
    EXPECT_EQ(screen.text("composer-input"), QStringLiteral("подпись"));  // no path went in as text
}

// A burst of reactions after the whole history was read: the sync that brings it skips a stretch,
// the list keeps its messages, and the history before the stretch can be asked for again.
TEST_F(RoomViewTest, AGapAfterTheStartLetsTheHistoryBeLoadedAgain) {
    open("Лента");
    ASSERT_TRUE(opened());
    // Reads the history to its start first. Without that, "start not reached" later would say
    // nothing about a gap.
    ASSERT_TRUE(wait_until(
        [&] {
            if (view_->history_state() == History::Idle) view_->load_older_messages();
            return view_->reached_start();
        },
        kServerWaitMs));
    const std::string last = "история " + std::to_string(kHistory - 1);
    ASSERT_TRUE(wait_until([&] { return shows(last) && shows("история 0"); }, kServerWaitMs));
    // The complete list of 120 texts, oldest first. Both comparisons below are made against it:
    // its end after the gap and all of it after reloading.
    const auto before = texts();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kHistory));
    // limit=1 from the end gives the newest event. The reactions go to it because its row belongs
    // to the part that is still shown after a gap.
    const auto page = bob("GET", room_path(rooms_.at("Лента")) + "/messages?dir=b&limit=1", nullptr);
    ASSERT_FALSE(page.body["chunk"].empty());
    const std::string target = page.body["chunk"][0].value("event_id", "");
    // Slow sync answers gather more of the burst than one answer holds.
    ASSERT_EQ(
        server_
            ->request("POST", "/_test/delay", {{"path_prefix", std::string(kApi) + "sync"}, {"count", 6}, {"ms", 500}})
            .status,
        200);
    // Each reaction has its own key, k0 to k299. The same person repeating one key would not add a
    // reaction, and the count of 300 below could not be reached.
    for (int i = 0; i < 300; ++i)
        bob("PUT", room_path(rooms_.at("Лента")) + "/send/m.reaction/r" + std::to_string(i),
            {{"m.relates_to", {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "k" + std::to_string(i)}}}});
    // The start leaves the list only once a gap has replaced what was shown.
    ASSERT_TRUE(wait_until(
        [&] {
            // Both conditions are needed: the start is no longer reached, so the gap has been
            // noticed, and the row counts all 300 reactions, so the burst has been applied to its
            // end.
            if (view_->reached_start()) return false;
            for (const auto& row : view_->rows())
                if (const auto* m = std::get_if<kivo::content::TimelineEntry::Message>(&row.kind))
                    if (m->entry->reactions.size() == 300) return true;
            return false;
        },
        kServerWaitMs));
    // What is shown after the gap is the newest part of the history, in order and without holes.
    const auto after_gap = texts();
    ASSERT_GE(after_gap.size(), 19u);
    // Fewer texts than before show that the list really was cut. With 30 left, for example, they
    // must equal numbers 90 to 119 of the old list, which the next comparison checks.
    ASSERT_LT(after_gap.size(), before.size());
    EXPECT_EQ(after_gap,
              std::vector<std::string>(before.end() - static_cast<std::ptrdiff_t>(after_gap.size()), before.end()));
    ASSERT_TRUE(wait_until(
        [&] {
            if (view_->history_state() == History::Idle) view_->load_older_messages();
            return view_->reached_start();
        },
        kServerWaitMs));
    ASSERT_TRUE(wait_until([&] { return shows("история 0"); }, kServerWaitMs));
    // The whole list is compared, so joining the reloaded pages to the part after the gap must
    // neither lose, repeat nor reorder a message.
    EXPECT_EQ(texts(), before);
}
