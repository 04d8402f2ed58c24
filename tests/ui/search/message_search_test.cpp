/*
 * Drives the message search panel against a real in-memory index, with a probe between the two. A
 * query passes through the panel's debounce into the probe, which records the request, may hold it
 * at a gate or make it fail, and then runs the real blocking search. Tests fill the index, build a
 * panel with make(), change the query and wait until loading ends before reading hits, totals or
 * model rows. The number of recorded requests tells how many searches started, the call counter
 * how many got past the gate. Index changes are announced by hand through the shared status
 * object.
 */
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "search/fixture.h"
#include "support/qt_wait.h"
#include "ui/search/message_search.h"

namespace {

namespace ks = kivo::search;
using kivo::test::wait_until;
using kivo::ui::search::MessageSearch;
using kivo::ui::search::MessageSearchOptions;

// 24 * 60 * 60 * 1000: timestamps here are in milliseconds.
constexpr std::int64_t kDay = 86'400'000;
// A fixed base time, so the order of messages doesn't depend on the clock.
constexpr std::int64_t kNow = 1'750'000'000'000;

// Counts the searches that reach the index; a closed gate holds them until it opens.
struct SearchProbe {
    // Atomic because the test thread reads it while searches run on another thread. It rises
    // before the search itself runs, so tests that need the result also wait for loading to end.
    std::atomic<int> calls{0};
    // Read after the gate, so a search that is already held can still be made to fail.
    std::atomic<bool> fail{false};
    std::mutex mutex;
    std::condition_variable opened;
    bool closed = false;
    // Filled before the gate: a held search shows here but not yet in calls, which is how tests
    // know that it is waiting.
    std::vector<ks::SearchRequest> requests;

    void close() {
        std::lock_guard lock(mutex);
        closed = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            closed = false;
        }
        // Notified after the lock is released, so a woken search doesn't have to wait for the
        // mutex at once.
        opened.notify_all();
    }
    // The returned function keeps a pointer to this probe, so the probe must outlive every search
    // that uses it.
    kivo::ui::search::SearchFn fn() {
        return [this](ks::SearchRequest request, std::shared_ptr<ks::SearchIndex> index) {
            {
                std::unique_lock lock(mutex);
                requests.push_back(request);
                // The predicate lets a search through when the gate is already open, and sends it
                // back to waiting after a spurious wakeup.
                opened.wait(lock, [&] { return !closed; });
            }
            // Counted before the throw, so failed searches count as well.
            ++calls;
            if (fail) throw std::runtime_error("search job died");
            return ks::search_blocking(std::move(request), std::move(index));
        };
    }
};

class MessageSearchTest : public ::testing::Test {
protected:
    void SetUp() override { index = ks::testing::memory_index(); }

    void add(const std::vector<ks::IndexEntry>& entries, const std::string& room = "!a:x") {
        ASSERT_FALSE(ks::index_batch(*index, entries, room).failure);
    }
    // Message i is i seconds older than kNow, so newest-first order is the order of i, and its id
    // can be foretold: room "!a:x" with word "кот" starts at "$!a:xкот0". Each text also contains
    // "номер", so "кот" and "кот номер" are different queries that find the same messages.
    void add_many(int n, const std::string& word, const std::string& room = "!a:x") {
        std::vector<ks::IndexEntry> entries;
        for (int i = 0; i < n; ++i)
            entries.push_back(
                ks::testing::text_entry("$" + room + word + std::to_string(i), word + " номер", kNow - i * 1000));
        add(entries, room);
    }
    // Builds a panel with short delays: 20 ms of debounce after typing and 150 ms before a
    // refresh. Without a room the panel is global and shows hits only from known rooms, so two are
    // registered unless the test asks otherwise.
    std::unique_ptr<MessageSearch> make(std::optional<std::string> room = std::nullopt, bool known = true) {
        MessageSearchOptions options;
        options.debounce = std::chrono::milliseconds(20);
        options.refresh_delay = std::chrono::milliseconds(150);
        options.search = probe.fn();
        auto panel = std::make_unique<MessageSearch>(runtime.handle(), index, status, std::move(room), options);
        // Checks the model's signals and indexes throughout the test and aborts on a violation.
        // Each call of make() moves it to the newest panel.
        tester = std::make_unique<QAbstractItemModelTester>(panel->hits_model(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
        if (known && !panel->room_scope()) panel->set_known_rooms({{"!a:x", "Работа"}, {"!b:x", "Дом"}});
        return panel;
    }
    // Loading is already true during the debounce, so right after a searchable query this is false
    // and waiting for it covers both the delay and the search.
    static bool settled(const MessageSearch& panel) { return !panel.loading(); }
    static std::vector<std::string> events(const MessageSearch& panel) {
        std::vector<std::string> out;
        for (const auto& h : panel.hits()) out.push_back(h.stored_message.event_id);
        return out;
    }

    kivo::RuntimeOwner runtime;
    std::shared_ptr<ks::SearchIndex> index;
    std::shared_ptr<kivo::session::StatusWatches> status = kivo::session::create_status_watches(true);
    SearchProbe probe;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(MessageSearchTest, TypingStartsOneSearchForTheLastText) {
    add_many(3, "abc");
    auto panel = make();
    EXPECT_EQ(panel->generation(), 0u);  // creating searches nothing
    // Each text restarts the debounce, so only the last one reaches the index.
    for (const char* text : {"a", "ab", "abc"}) panel->set_query(std::string(text));
    const auto generation = panel->generation();
    panel->set_query(std::string("abc"));  // unchanged text
    EXPECT_EQ(panel->generation(), generation);
    EXPECT_TRUE(panel->loading());
    ASSERT_TRUE(wait_until([&] { return settled(*panel); }));
    EXPECT_EQ(probe.calls.load(), 1);
    ASSERT_EQ(probe.requests.size(), 1u);
    EXPECT_EQ(probe.requests[0].query.words.at(0).word, "abc");
    EXPECT_EQ(panel->hits().size(), 3u);
    EXPECT_EQ(panel->total(), 3u);
}

// A page that arrives after the text changed never replaces what the newer text shows.
TEST_F(MessageSearchTest, StalePagesAreDropped) {
    add_many(5, "кот");
    add_many(2, "пёс");
    auto panel = make();
    // Closed before the query is set, so its search is sure to be still under way when the text
    // changes.
    probe.close();
    panel->set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return probe.requests.size() == 1; }));
    panel->set_query(std::string(""));  // cleared at once, though the search still runs
    EXPECT_FALSE(panel->loading());
    EXPECT_TRUE(panel->hits().empty());
    probe.open();
    // Lets the outdated search finish before the next query. Its five hits would stand out against
    // the two for "пёс".
    ASSERT_TRUE(wait_until([&] { return probe.calls == 1; }));
    panel->set_query(std::string("пёс"));
    ASSERT_TRUE(wait_until([&] { return probe.calls == 2 && settled(*panel); }));
    EXPECT_EQ(panel->hits().size(), 2u);

    // A slow search overtaken by a newer one.
    probe.close();
    panel->set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return probe.requests.size() == 3; }));
    panel->set_query(std::string("пёс номер"));
    probe.open();
    // The overtaken search isn't stopped at the gate; it runs to its end and is counted as the
    // third call, the new one as the fourth.
    ASSERT_TRUE(wait_until([&] { return probe.calls == 4 && settled(*panel); }));
    EXPECT_EQ(panel->hits().size(), 2u);
    EXPECT_EQ(panel->query_text(), "пёс номер");
}

TEST_F(MessageSearchTest, PagesOfFortyUnderACappedTotal) {
    // 100 more than the 1000 at which the total stops, so both the cap and its "+" show.
    add_many(1100, "общий");
    auto panel = make();
    panel->set_query(std::string("общий"));
    ASSERT_TRUE(wait_until([&] { return settled(*panel) && probe.calls == 1; }));
    EXPECT_EQ(panel->hits().size(), 40u);
    EXPECT_EQ(panel->total(), 1000u);
    EXPECT_TRUE(panel->total_capped());
    EXPECT_EQ(panel->count_text(), "1000+");
    EXPECT_EQ(panel->next_offset(), 40u);
    // Both spies start after the first page, so they see only what load_more() does to the model.
    QSignalSpy inserted(panel->hits_model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(panel->hits_model(), &QAbstractItemModel::modelReset);
    // The page is held at the index, so the second ask surely comes while the first loads: a
    // search that is done before its task first waits would end within the first call.
    probe.close();
    panel->load_more();
    panel->load_more();  // while loading: nothing
    ASSERT_TRUE(wait_until([&] { return probe.requests.size() == 2; }));
    probe.open();
    ASSERT_TRUE(wait_until([&] { return settled(*panel); }));
    EXPECT_EQ(probe.calls.load(), 2);
    EXPECT_EQ(probe.requests.size(), 2u);
    EXPECT_EQ(panel->hits().size(), 80u);
    EXPECT_EQ(inserted.count(), 1);  // one page, one insertion at the end
    // Argument 1 of rowsInserted is the first new row: 40, directly after rows 0 to 39.
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 40);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(panel->total(), 1000u);
    EXPECT_TRUE(panel->total_capped());
    // Message 40 is the first of the second page, so the pages neither overlap nor leave a gap.
    EXPECT_EQ(panel->hits()[40].stored_message.event_id, "$!a:xобщий40");
}

TEST_F(MessageSearchTest, GlobalPanelShowsOnlyKnownRooms) {
    add_many(3, "кот", "!a:x");
    add_many(2, "кот", "!stranger:x");
    auto panel = make(std::nullopt, false);
    panel->set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return settled(*panel) && probe.calls == 1; }));
    EXPECT_TRUE(panel->hits().empty());  // no room list yet
    // The total comes from the index, 3 + 2, and isn't reduced by the filter on known rooms.
    EXPECT_EQ(panel->total(), 5u);
    panel->set_known_rooms({{"!a:x", "Работа"}});
    EXPECT_EQ(probe.requests.size(), 1u);  // the room list alone searches nothing

    struct Case {
        std::string text;
        std::size_t hits;
    };
    // The trailing space in the first text makes it differ from the current query, so a new search
    // starts now that a room is known. "in:раб" finds "Работа" from part of its name in another
    // case. "Дом" exists in other tests but isn't registered here, so it gives nothing, like
    // "нигде".
    const std::vector<Case> cases = {{"кот ", 3}, {"кот in:раб", 3}, {"кот in:нигде", 0}, {"кот in:Дом", 0}};
    for (const auto& c : cases) {
        panel->set_query(c.text);
        ASSERT_TRUE(wait_until([&] { return settled(*panel); })) << c.text;
        EXPECT_EQ(panel->hits().size(), c.hits) << c.text;
        for (const auto& h : panel->hits()) EXPECT_EQ(h.stored_message.room_id, "!a:x");
    }
    EXPECT_EQ(panel->build_request(0, 40).room_ids, std::vector<std::string>{});  // in:Дом is no known room

    // A panel bound to a room needs no known rooms: make() registers none for it, and it still
    // shows the hits of "!stranger:x".
    auto in_room = make("!stranger:x");
    in_room->set_query(std::string("кот in:Работа"));  // the room's own scope wins
    ASSERT_TRUE(wait_until([&] { return settled(*in_room) && !in_room->hits().empty(); }));
    EXPECT_EQ(in_room->hits().size(), 2u);
}

TEST_F(MessageSearchTest, WhatIsSearchable) {
    // The image has no text, so a word query can't find it by its text; only the kind filter
    // brings it up below.
    ks::IndexEntry image = ks::testing::text_entry("$img", "", kNow - kDay);
    image.content = ks::EntryContent::image;
    image.file_name = "cat.png";
    add({ks::testing::text_entry("$t", "слово кот", kNow), image});
    struct Case {
        bool in_room;
        std::string text;
        int kinds;
        bool searchable;
    };
    // A query needs a positive word, and a single letter is too short. Inside a room a kind filter
    // is enough by itself, even with only an excluded word; in the global panel it is not. A
    // negated sender makes the query unsearchable despite the good word beside it.
    const std::vector<Case> cases = {
        {false, "-слово", 0, false}, {true, "-слово", 0, false},
        {true, "-слово", 6, true},   {true, "", 6, true},
        {false, "", 6, false},       {false, "a", 0, false},
        {false, "кот", 0, true},     {false, "кот -from:анна", 0, false},
    };
    for (const auto& c : cases) {
        auto panel = make(c.in_room ? std::optional<std::string>("!a:x") : std::nullopt);
        panel->set_query(c.text);
        panel->set_kinds(c.kinds);
        EXPECT_EQ(panel->searchable(), c.searchable) << c.text << " " << c.kinds;
        // Loading follows at once from being searchable, before the debounce has passed and before
        // the index is asked.
        EXPECT_EQ(panel->loading(), c.searchable) << c.text;
    }
    auto room = make("!a:x");
    room->set_kinds(6);  // "Медиа" with no words: the room's images and videos
    // Panels from the loop share this probe, so the exact number of calls isn't known here.
    ASSERT_TRUE(wait_until([&] { return settled(*room) && probe.calls > 0; }));
    // "$t" lies in the same room but is text, so the filter leaves it out.
    EXPECT_EQ(events(*room), std::vector<std::string>{"$img"});
    room->set_kinds(0);  // "Всё" clears the list
    EXPECT_TRUE(room->hits().empty());
    EXPECT_FALSE(room->loading());
}

TEST_F(MessageSearchTest, NegatedSenderOrRoomIsRefusedWithAText) {
    add_many(2, "кот");
    auto panel = make();
    for (const char* text : {"кот -from:анна", "кот -in:Работа"}) {
        panel->set_query(std::string(text));
        EXPECT_FALSE(panel->searchable()) << text;
        EXPECT_TRUE(panel->hits().empty());
        EXPECT_TRUE(panel->refusal().startsWith("Исключить отправителя или чат нельзя")) << text;
    }
    // The last text of the loop negated the room, and the refusal ends by naming that operator.
    EXPECT_TRUE(panel->refusal().endsWith("«in:»"));
    panel->set_query(std::string("кот"));
    EXPECT_TRUE(panel->refusal().isEmpty());
    ASSERT_TRUE(wait_until([&] { return settled(*panel); }));
    EXPECT_EQ(probe.requests.size(), 1u);  // only the plain query reached the index
}

TEST_F(MessageSearchTest, SelectionSteps) {
    add_many(3, "кот");
    auto panel = make();
    EXPECT_FALSE(panel->step(1));  // no hits
    panel->set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return settled(*panel) && panel->hits().size() == 3; }));
    const auto ids = events(*panel);
    struct Case {
        std::int64_t step;
        std::optional<std::string> returned;
        std::optional<std::string> selected;
    };
    // The cases run in order on one selection. From ids[2], -5 would land on 2 - 5 = -3 and is
    // refused whole, not cut to the first hit, while -2 lands on 0. A refused step returns nothing
    // and leaves the selection alone.
    const std::vector<Case> cases = {
        {-1, ids[2], ids[2]},  // nothing selected: -1 takes the last
        {-1, ids[1], ids[1]},       {1, ids[2], ids[2]},
        {1, std::nullopt, ids[2]},   // past the end: nothing, the last stays
        {-5, std::nullopt, ids[2]},  // no wrap-around either way
        {-2, ids[0], ids[0]},
    };
    for (const auto& c : cases) {
        const auto hit = panel->step(c.step);
        EXPECT_EQ(hit ? std::optional(hit->stored_message.event_id) : std::nullopt, c.returned) << c.step;
        EXPECT_EQ(panel->selected(), c.selected) << c.step;
    }
    const auto row = panel->hits_model()->index(0);
    EXPECT_TRUE(row.data(kivo::ui::search::SearchHitsModel::SelectedRole).toBool());
    // A selection that is not among the hits counts as none.
    panel->select(QString::fromStdString("$gone"));  // a selection no hit has: +1 starts at the top
    EXPECT_EQ(panel->step(1)->stored_message.event_id, ids[0]);
    panel->toggle_sort();  // a new first page clears the selection when it arrives
    // The old hits are still shown until the new page arrives, and so is their selection.
    EXPECT_EQ(panel->selected(), ids[0]);
    ASSERT_TRUE(wait_until([&] { return settled(*panel); }));
    EXPECT_FALSE(panel->selected());
}

// The index changing refetches as many rows as are shown, keeps the selection, folds a burst
// of changes into one pass and skips a change handled while a page loads.
TEST_F(MessageSearchTest, RefreshFollowsTheIndexRevision) {
    // Two pages, 40 and 25, so a refresh that asked for just one page would lose rows.
    add_many(65, "кот");
    auto panel = make();
    panel->set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return settled(*panel) && probe.calls == 1; }));
    panel->load_more();
    ASSERT_TRUE(wait_until([&] { return settled(*panel) && probe.calls == 2; }));
    ASSERT_EQ(panel->hits().size(), 65u);
    panel->step(1);
    const auto selected = panel->selected();

    // Newer than kNow, so it sorts to the front and moves the selected hit down one row.
    add({ks::testing::text_entry("$new", "кот новый", kNow + 1000)});
    // Ten changes within the refresh delay have to end in a single search, the third call.
    for (int i = 0; i < 10; ++i) status->raise_index_revision();
    ASSERT_TRUE(wait_until([&] {
        return probe.calls == 3 && !panel->hits().empty() && panel->hits().front().stored_message.event_id == "$new";
    }));
    EXPECT_EQ(probe.requests.back().limit, 65u);  // as many as are shown
    EXPECT_EQ(probe.requests.back().offset, 0u);
    EXPECT_EQ(panel->hits().size(), 65u);
    EXPECT_EQ(panel->total(), 66u);
    EXPECT_EQ(panel->selected(), selected);
    // 66 messages match and 65 rows are shown, so one is left to load.
    EXPECT_TRUE(panel->has_more());

    // While a page is loading the refresh is skipped.
    probe.close();
    panel->set_query(std::string("кот номер"));
    ASSERT_TRUE(wait_until([&] { return probe.requests.size() == 4; }));
    status->raise_index_revision();
    QTest::qWait(400);  // past the refresh delay
    probe.open();
    ASSERT_TRUE(wait_until([&] { return settled(*panel); }));
    // The second wait proves that the skipped refresh isn't made up for once the page has loaded.
    QTest::qWait(400);
    EXPECT_EQ(probe.requests.size(), 4u);
}

TEST_F(MessageSearchTest, AFailingSearchIsTheEmptyPage) {
    add_many(50, "кот");
    auto panel = make();
    panel->set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return settled(*panel) && probe.calls == 1; }));
    ASSERT_TRUE(panel->has_more());
    probe.fail = true;
    panel->load_more();  // a failed further page appends nothing and ends the paging
    ASSERT_TRUE(wait_until([&] { return settled(*panel); }));
    EXPECT_EQ(panel->hits().size(), 40u);
    // Ten more messages match, but paging ends, so scrolling can't repeat a failing request over
    // and over.
    EXPECT_FALSE(panel->has_more());
    panel->set_query(std::string("кот номер"));  // a failed first page empties the list
    ASSERT_TRUE(wait_until([&] { return settled(*panel); }));
    EXPECT_TRUE(panel->hits().empty());
    EXPECT_EQ(panel->total(), 0u);

    // No index at all (it could not be opened): searches give nothing and nothing breaks.
    MessageSearch closed(runtime.handle(), nullptr, status, std::nullopt);
    closed.set_known_rooms({{"!a:x", "Работа"}});
    closed.set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return !closed.loading(); }));
    EXPECT_TRUE(closed.hits().empty());
}

TEST_F(MessageSearchTest, SnippetsArriveAsPieces) {
    add({ks::testing::text_entry("$1", "Рыжий кот спит", kNow)});
    auto panel = make();
    panel->set_query(std::string("кот"));
    ASSERT_TRUE(wait_until([&] { return settled(*panel) && !panel->hits().empty(); }));
    const auto pieces = panel->hits_model()->index(0).data(kivo::ui::search::SearchHitsModel::PiecesRole).toList();
    // The text before the match, the match itself and the text after it.
    ASSERT_EQ(pieces.size(), 3);
    EXPECT_EQ(pieces[1].toMap()["text"].toString(), "кот");
    EXPECT_TRUE(pieces[1].toMap()["matched"].toBool());
    EXPECT_FALSE(pieces[0].toMap()["matched"].toBool());
}

}  // namespace
