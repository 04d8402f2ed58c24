#pragma once
// The history crawler: one background task per session that fills the search index with the
// history of every listed room, room by room in small steps. A catch-up step indexes a room from
// its live end back to what is already indexed; a back-fill step goes on into the past from where
// the last one stopped. Each room's progress is a CrawlState, kept in the session's status record
// and stored in the index, so the crawl resumes after a restart. Runs on the client thread.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/error.h"
#include "core/runtime.h"
#include "search/records.h"
#include "search/writer.h"
#include "session/services.h"

namespace mx {
class Client;
class Timeline;
}  // namespace mx

namespace kivo::indexing {

using Clock = std::chrono::steady_clock;

struct NextRoom {
    enum class Kind { Idle, CatchUp, Backfill };
    Kind kind = Kind::Idle;
    std::string room_id;
    std::uint64_t pages = 0;  // back-fill only, at most 10
    bool operator==(const NextRoom&) const = default;
};

// The crawler's waits; tests shorten them.
struct CrawlerTimes {
    std::chrono::milliseconds idle{2000};
    std::chrono::milliseconds pace{250};
    std::chrono::milliseconds catch_up_interval{20000};
    std::chrono::milliseconds failed_step{60000};
    std::chrono::milliseconds unopened_room{300000};
    // A back-fill that got no further waits this long, doubled at every further stall.
    std::chrono::milliseconds stall_first{60000};
    std::chrono::milliseconds stall_max{3600000};
    int catch_up_pages = 100;  // pages per catch-up step
};

inline constexpr std::uint16_t kPageEvents = 100;
inline constexpr std::uint64_t kBackfillPagesPerStep = 10;

// A room's timeline for one step: walked backwards page by page.
struct RoomCrawl {
    std::string user_id;
    std::shared_ptr<mx::Timeline> timeline;
    std::set<std::string> seen_events;
    std::set<std::string> undecryptable_events;
    bool first_page = true;
};

struct CrawlPage {
    std::vector<search::IndexEntry> entries;
    bool reached_start = false;
};

// The message records of the timeline not handed on yet in this step, in timeline order. An
// undecryptable one comes once, and again once the library has decrypted it.
std::vector<search::IndexEntry> collect_message_entries(RoomCrawl& crawl);
// The first call hands on what the timeline already holds, when that has messages; every other
// call fetches one page further back. A failed fetch is an error ("история"), never the start.
QCoro::Task<Result<CrawlPage>> crawl_room_page(RoomCrawl& crawl);

class HistoryCrawler {
public:
    HistoryCrawler(session::CrawlerStart start, CrawlerTimes times = {});

    std::optional<search::CrawlState> room_state(const std::string& room_id) const;
    void set_room_state(const std::string& room_id, const search::CrawlState& state);
    std::int64_t listed_activity(const std::string& room_id) const;
    void report_progress(bool backfilling);
    bool room_needs_crawl(const session::CrawlRoom& room, Clock::time_point now) const;
    NextRoom next_room();
    // An index reset since the last loop: everything known about rooms is forgotten.
    void take_reset();

    QCoro::Task<void> load_new_states();
    QCoro::Task<void> save_state(std::string room_id, search::CrawlState state);
    QCoro::Task<void> commit_state(std::string room_id, search::CrawlState state, std::uint64_t generation);
    QCoro::Task<std::optional<RoomCrawl>> open_crawl_timeline(std::string room_id,
                                                              std::optional<std::string> resume_event_id);
    QCoro::Task<search::IndexBatchSummary> index_entries(std::string room_id, std::vector<search::IndexEntry> entries);
    QCoro::Task<Result<void>> catch_up(std::string room_id);
    QCoro::Task<Result<void>> backfill(std::string room_id, std::uint64_t pages);
    QCoro::Task<void> crawl_room(NextRoom step);

    bool cancelled() const { return scope_->cancelled(); }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration);

    const std::shared_ptr<session::StatusWatches>& status() const { return status_; }
    const std::shared_ptr<session::SessionScope>& scope() const { return scope_; }
    const CrawlerTimes& times() const { return times_; }
    std::uint64_t page_quota() const { return page_quota_; }

private:
    // A catch-up that ran out of pages before it reached the indexed part: where to go on, and the
    // newest message seen above the gap (the room's newest time moves there once the gap is closed).
    struct Gap {
        std::string cursor;
        std::optional<std::int64_t> newest;
    };

    Runtime handle_;
    std::weak_ptr<mx::Client> client_;
    std::shared_ptr<search::SearchIndex> index_;
    std::shared_ptr<search::IndexWriter> writer_;
    std::shared_ptr<session::StatusWatches> status_;
    std::shared_ptr<session::SessionScope> scope_;
    CrawlerTimes times_;

    std::string user_id_;
    std::set<std::string> loaded_rooms_;
    std::map<std::string, Clock::time_point> last_catch_up_;
    std::map<std::string, Clock::time_point> retry_after_;
    std::map<std::string, std::uint64_t> pages_fetched_;
    std::set<std::string> members_loaded_;
    std::map<std::string, Gap> gaps_;
    std::uint64_t page_quota_ = 3;
    bool was_unverified_ = false;
};

// The crawler's task: chooses a room, runs one step, and again, until the session ends.
QCoro::Task<void> run_crawler(std::shared_ptr<HistoryCrawler> crawler);

// What the program hands to start_services: builds the crawler and spawns its task on the client
// thread. No index, no crawler.
session::CrawlerLauncher crawler_launcher(CrawlerTimes times = {});

}  // namespace kivo::indexing
