// How the crawler chooses its next step, from the status cells and the rooms' states alone.
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "indexing/crawler.h"
#include "search/index.h"
#include "search/write_queue.h"

using namespace kivo;
using kivo::indexing::HistoryCrawler;
using kivo::indexing::NextRoom;
using Kind = NextRoom::Kind;

namespace {

// The fixture builds a HistoryCrawler over an index and status cells that the test shares with it,
// then drives the crawler by hand instead of letting it run. A test fills the cells through list()
// and status_, plants room states through state(), and checks what next_room() decides or what a
// single call leaves behind. SetUp() must come before any of this, since it creates every object
// but the runtime owner.
class Choice : public ::testing::Test {
public:
    // Sync running and device verified form the baseline, so a case only switches off what it is
    // about. The index and the cells are created before the crawler because it is handed both
    // pointers.
    void SetUp() override {
        crypto::Key32 key{};
        key.fill(7);
        index_ = std::make_shared<search::SearchIndex>(std::nullopt, key);
        index_->open_or_reset();
        status_ = session::create_status_watches(true);
        status_->sync_running.set(true);
        status_->device_verified.set(true);
        crawler_ = std::make_unique<HistoryCrawler>(session::CrawlerStart{
            owner_.handle(), nullptr, index_, search::IndexWriter::create(owner_.handle(), index_), status_,
            std::make_shared<session::SessionScope>()});
    }

    void list(std::vector<session::CrawlRoom> rooms) { status_->crawl_rooms.set(std::move(rooms)); }
    // Only the activity time and completeness vary; newest_ts is fixed at 1 and the other fields
    // keep their defaults.
    void state(const std::string& room, std::int64_t room_ts, bool complete) {
        search::CrawlState s;
        s.room_ts = room_ts;
        s.newest_ts = 1;
        s.complete = complete;
        crawler_->set_room_state(room, s);
    }

    // Declared first, so destroyed last: the crawler and the index writer were both given this
    // runtime's handle.
    RuntimeOwner owner_;
    std::shared_ptr<search::SearchIndex> index_;
    std::shared_ptr<session::StatusWatches> status_;
    std::unique_ptr<HistoryCrawler> crawler_;
};

TEST_F(Choice, StepsFollowTheStatusCellsAndTheRoomsStates) {
    struct Case {
        const char* name;
        std::function<void(Choice&)> arrange;
        // A default NextRoom means there is no step to take. The last value is the page count: 0
        // for the catch-ups here, 3 or 10 for the back-fills.
        NextRoom expected;
    };
    const std::vector<Case> cases{
        {"empty list", [](Choice&) {}, {}},
        {"sync off",
         [](Choice& c) {
             c.list({{"!a:x", 5}}), c.status_->sync_running.set(false);
         },
         {}},
        {"a new room is caught up first",
         [](Choice& c) {
             c.list({{"!a:x", 5}});
         },
         {Kind::CatchUp, "!a:x", 0}},
        {"same activity: back-fill, three pages",
         [](Choice& c) {
             // Listed activity 5 equals room_ts 5, so nothing new is waiting, while the incomplete
             // history still calls for back-fill.
             c.list({{"!a:x", 5}}), c.state("!a:x", 5, false);
         },
         {Kind::Backfill, "!a:x", 3}},
        {"one ms newer: catch-up",
         [](Choice& c) {
             // Activity 6 exceeds room_ts 5, and the catch-up wins although the room's history is
             // incomplete too.
             c.list({{"!a:x", 6}}), c.state("!a:x", 5, false);
         },
         {Kind::CatchUp, "!a:x", 0}},
        {"no activity and a room_ts: never caught up again",
         [](Choice& c) {
             // A room_ts of 0 still counts as present, not as a missing value.
             c.list({{"!a:x", std::nullopt}}), c.state("!a:x", 0, true);
         },
         {}},
        {"newest activity first",
         [](Choice& c) {
             // The older room is listed first, so taking rooms in list order would fail this case.
             c.list({{"!old:x", 1}, {"!new:x", 9}});
             c.state("!old:x", 1, false), c.state("!new:x", 9, false);
         },
         {Kind::Backfill, "!new:x", 3}},
        {"history indexing off: no back-fill",
         [](Choice& c) {
             c.list({{"!a:x", 5}}), c.state("!a:x", 5, false);
             c.status_->index_history.store(false);
         },
         {}},
        {"history indexing off: the searched room still gets ten pages",
         [](Choice& c) {
             // The other room is newer (9 against 5) and also incomplete, so only the search cell
             // can explain the choice.
             c.list({{"!a:x", 9}, {"!b:x", 5}}), c.state("!a:x", 9, false), c.state("!b:x", 5, false);
             c.status_->index_history.store(false);
             c.status_->search_room.set("!b:x");
         },
         {Kind::Backfill, "!b:x", 10}},
        {"complete rooms rest",
         [](Choice& c) {
             c.list({{"!a:x", 5}}), c.state("!a:x", 5, true);
         },
         {}},
        {"closed index: nothing to write into",
         [](Choice& c) {
             c.list({{"!a:x", 5}});
             c.index_->with_state([](search::IndexState& s) { s.clear(); });
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the objects made before the test body, so one row's rooms and flags cannot leak
        // into the next.
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(crawler_->next_room(), c.expected);
    }
}

TEST_F(Choice, AnIndexResetForgetsEveryRoom) {
    list({{"!a:x", 5}});
    // Complete and level with the listed activity, so the room rests until the reset.
    state("!a:x", 5, true);
    EXPECT_EQ(crawler_->next_room(), NextRoom{});
    status_->index_reset_pending.store(true);
    // With its state dropped, the room counts as new again, hence the catch-up expected below.
    crawler_->take_reset();
    EXPECT_FALSE(status_->index_reset_pending.load());
    EXPECT_FALSE(crawler_->room_state("!a:x"));
    EXPECT_EQ(crawler_->next_room(), (NextRoom{Kind::CatchUp, "!a:x", 0}));
}

TEST_F(Choice, ProgressCountsTheCompleteListedRooms) {
    list({{"!a:x", 5}, {"!b:x", 4}});
    state("!a:x", 5, true);
    state("!gone:x", 5, true);  // no longer listed
    crawler_->report_progress(true);
    // Two rooms are listed and one is complete: "!b:x" has no state, and the unlisted room adds to
    // neither number.
    EXPECT_EQ(status_->crawl_progress.get(), (session::CrawlProgress{2, 1, true}));
    crawler_->report_progress(false);
    EXPECT_EQ(status_->crawl_progress.get(), (session::CrawlProgress{2, 1, false}));
}

// Rooms whose back-fill met messages it could not decrypt are read again: at load time up to three
// times, and each time the device turns verified.
TEST_F(Choice, UndecryptableHistoryIsReadAgain) {
    search::CrawlState met;
    met.newest_ts = 70;
    met.room_ts = 5;
    met.oldest_ts = 10;
    met.oldest_event_id = "$old";
    met.undecrypted = 5;
    met.utd_retries = 2;
    met.stalls = 1;
    met.complete = true;
    // Differs from the first state only in having used all three retries, so loading must leave it
    // alone.
    search::CrawlState spent = met;
    spent.utd_retries = 3;
    index_->save_crawl_state("!met:x", met);
    index_->save_crawl_state("!spent:x", spent);
    list({{"!met:x", 5}, {"!spent:x", 5}});
    QCoro::waitFor(crawler_->load_new_states());

    // The retry count goes from 2 to 3 while the resume point, stalls and completeness return to
    // defaults. Keeping newest_ts and room_ts preserves what was already caught up.
    search::CrawlState again;
    again.newest_ts = 70;
    again.room_ts = 5;
    again.utd_retries = 3;
    EXPECT_EQ(crawler_->room_state("!met:x"), again);
    EXPECT_EQ(crawler_->room_state("!spent:x"), spent);
    const std::vector<std::string> ids{"!met:x"};
    // The restarted state is also written back to the index, so the used retry still counts at the
    // next load.
    EXPECT_EQ(index_->load_crawl_states(ids)["!met:x"], again);

    // Unverified, then verified: every state that met undecryptable messages starts over.
    status_->device_verified.set(false);
    (void)crawler_->next_room();
    // next_room() runs once per value, so the crawler gets to see false before true returns.
    status_->device_verified.set(true);
    (void)crawler_->next_room();
    EXPECT_EQ(crawler_->room_state("!met:x"), again);  // nothing undecryptable met since
    // Here utd_retries is back at its default too: verification starts a fresh count, even for a
    // room that had spent its retries.
    search::CrawlState spent_fresh;
    spent_fresh.newest_ts = 70;
    spent_fresh.room_ts = 5;
    EXPECT_EQ(crawler_->room_state("!spent:x"), spent_fresh);
}

}  // namespace
