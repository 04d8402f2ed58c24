/*
 * Runs the crawl as a loop: apply a pending index reset, load stored states for newly listed
 * rooms, let next_room choose one step, run it, pause. Both kinds of step take the same path: open
 * a timeline, read pages, send their entries through the writer's queue, and commit the room's
 * state at the end. A step that fails midway therefore leaves the previous state, and its pages
 * are read again. The crawl states are shared through the status record under its mutex, while the
 * maps for retries, gaps and quotas belong to the crawler. Suspension points let the session end
 * or the index be reset, hence the repeated checks of cancelled() and the index generation.
 */
#include "indexing/crawler.h"

#include <algorithm>

#include <qcoro/qcorotimer.h>
#include <spdlog/spdlog.h>

#include "content/timeline_entry.h"
#include "core/log.h"
#include "core/result_task.h"
#include "core/watch.h"
#include "indexing/index_entries.h"
#include "matrix/client/client.h"
#include "matrix/client/room.h"
#include "matrix/client/timeline.h"
#include "search/index.h"
#include "search/write_queue.h"

namespace kivo::indexing {

namespace {

std::shared_ptr<spdlog::logger> crawler_log() { return log::get("kivo::indexing"); }

// Runs `fn` in the index's write order and waits for its result; `on_throw` stands in when it throws.
template <class T, class F>
QCoro::Task<T> write_in_order(search::IndexWriter& writer, F fn, T on_throw) {
    // Shared by the queued job and the waiting coroutine, so the job can still store its result if
    // the coroutine is gone. The empty optional means "not run yet", which the loop below skips.
    auto done = std::make_shared<Watch<std::optional<T>>>(std::nullopt);
    writer.submit([done, fn = std::move(fn), on_throw = std::move(on_throw)](search::SearchIndex& index) mutable {
        try {
            done->set(fn(index));
        } catch (const std::exception&) {
            done->set(std::move(on_throw));
        }
    });
    auto results = done->subscribe();
    while (auto value = co_await results.next())
        if (*value) co_return std::move(**value);
    co_return T{};
}

// Clears the cursor and the complete flag, so back-fill reads the room from the live end once
// more. newest_ts and room_ts stay, so the restart alone does not make the room due for a
// catch-up.
search::CrawlState restarted(search::CrawlState state, std::uint64_t utd_retries) {
    state.oldest_ts.reset();
    state.oldest_event_id.reset();
    state.undecrypted = 0;
    state.utd_retries = utd_retries;
    state.stalls = 0;
    state.complete = false;
    return state;
}

}  // namespace

// Walks the whole timeline on each call, not just the latest page; the two sets in RoomCrawl
// filter out what was handed on before. They last for one step, so a later step may deliver the
// same event again.
std::vector<search::IndexEntry> collect_message_entries(RoomCrawl& crawl) {
    std::vector<search::IndexEntry> out;
    for (const auto& item : crawl.timeline->items()) {
        const mx::EventItem* event = item ? item->event() : nullptr;
        if (!event || !event->event_id) continue;
        const std::string& id = *event->event_id;
        if (crawl.seen_events.contains(id)) continue;
        auto entry = content::map_timeline_item(item, crawl.user_id);
        const auto* message = std::get_if<content::TimelineEntry::Message>(&entry.kind);
        if (!message || !message->entry) continue;  // looked at again on the next page
        // Example: an event still encrypted on page 1 is handed on and noted; on page 2, still
        // encrypted, insert fails and it is skipped; on page 3, decrypted, it is absent from
        // seen_events and is handed on a second time with its text.
        if (std::holds_alternative<content::MessageContent::Undecryptable>(message->entry->content.kind)) {
            // Not seen: once the library decrypts it, it comes again as a readable message.
            if (!crawl.undecryptable_events.insert(id).second) continue;
        } else {
            crawl.seen_events.insert(id);
        }
        out.push_back(index_entry_of(*message->entry));
    }
    return out;
}

QCoro::Task<Result<CrawlPage>> crawl_room_page(RoomCrawl& crawl) {
    if (crawl.first_page) {
        crawl.first_page = false;
        auto entries = collect_message_entries(crawl);
        // The start is never reported here, since only a fetch can tell. With no messages in the
        // opened timeline, the call goes on to fetch, so no page is spent on an empty answer.
        if (!entries.empty()) co_return CrawlPage{std::move(entries), false};
    }
    auto paging = crawl.timeline->paginate_backwards(kPageEvents);
    auto paged = co_await std::move(paging);
    if (!paged) co_return fail(std::move(paged.error()).context("история"));
    co_return CrawlPage{collect_message_entries(crawl), paged->hit_start};
}

HistoryCrawler::HistoryCrawler(session::CrawlerStart start, CrawlerTimes times)
    : handle_(std::move(start.handle)),
      client_(start.client),
      index_(std::move(start.search_index)),
      writer_(std::move(start.index_writer)),
      status_(std::move(start.watches)),
      scope_(std::move(start.scope)),
      times_(times) {
    // Read while `start` still holds the client; afterwards the crawler has only a weak pointer
    // and does not keep the client alive. Without a known user the id stays empty.
    if (start.client)
        if (auto id = start.client->user_id()) user_id_ = id->str();
}

// Returns a copy, so callers can change it across suspension points without the lock. No value
// means the room has no known state, which next_room treats as both due for a catch-up and
// incomplete.
std::optional<search::CrawlState> HistoryCrawler::room_state(const std::string& room_id) const {
    std::lock_guard lock(status_->crawl_states_mutex);
    auto it = status_->crawl_states.find(room_id);
    if (it == status_->crawl_states.end()) return std::nullopt;
    return it->second;
}

// Changes the shared copy in memory only; save_state is what stores it in the index.
void HistoryCrawler::set_room_state(const std::string& room_id, const search::CrawlState& state) {
    std::lock_guard lock(status_->crawl_states_mutex);
    status_->crawl_states[room_id] = state;
}

// Zero stands for a room no longer listed or without known activity. Stored as room_ts, it lets
// any later positive activity time count as new.
std::int64_t HistoryCrawler::listed_activity(const std::string& room_id) const {
    for (const auto& room : status_->crawl_rooms.get())
        if (room.room_id == room_id) return room.last_activity.value_or(0);
    return 0;
}

// Counts over the listed rooms, so the state of a room that has left the list adds nothing: 12
// listed rooms of which 5 are complete give 12 and 5. The lock is released before the result is
// published.
void HistoryCrawler::report_progress(bool backfilling) {
    const auto rooms = status_->crawl_rooms.get();
    std::uint64_t complete = 0;
    {
        std::lock_guard lock(status_->crawl_states_mutex);
        for (const auto& room : rooms)
            if (auto it = status_->crawl_states.find(room.room_id); it != status_->crawl_states.end())
                complete += it->second.complete ? 1 : 0;
    }
    status_->crawl_progress.set_if_changed(session::CrawlProgress{rooms.size(), complete, backfilling});
}

bool HistoryCrawler::room_needs_crawl(const session::CrawlRoom& room, Clock::time_point now) const {
    // A catch-up that stopped short goes on from its cursor, whatever the room's activity.
    if (gaps_.contains(room.room_id)) return true;
    // room_ts is the listed activity at the last catch-up, not the time of the newest message, so
    // activity that brings no message does not make the room due again and again.
    auto state = room_state(room.room_id);
    if (!state || !state->room_ts) return true;
    if (!room.last_activity || *room.last_activity <= *state->room_ts) return false;
    auto last = last_catch_up_.find(room.room_id);
    if (last == last_catch_up_.end()) return true;
    // Limits how often a busy room is read. With room_ts 1000, activity 1500 and the default 20 s
    // interval, a catch-up begun 5 s ago gives false, one begun 21 s ago gives true.
    return now > last->second && now - last->second > times_.catch_up_interval;
}

void HistoryCrawler::take_reset() {
    // The exchange takes the flag and clears it in one step, so a reset raised after it is kept
    // for the next loop.
    if (!status_->index_reset_pending.exchange(false)) return;
    // Emptying this set makes load_new_states ask the index about the listed rooms again.
    // members_loaded_ is kept, as it concerns the client and not the index.
    loaded_rooms_.clear();
    last_catch_up_.clear();
    retry_after_.clear();
    pages_fetched_.clear();
    gaps_.clear();
    page_quota_ = 3;
    std::lock_guard lock(status_->crawl_states_mutex);
    status_->crawl_states.clear();
}

// Not a plain query: it may restart rooms after verification and raise the page quota, so call it
// once per loop. The order is the searched room first, then catch-ups by latest activity, then
// back-fill.
NextRoom HistoryCrawler::next_room() {
    // With the index closed nothing could be written; the crawler waits instead of failing pages.
    if (!index_ || !writer_ || !index_->is_open()) return {};
    if (!status_->sync_running.get()) return {};
    if (!status_->device_verified.get()) {
        was_unverified_ = true;
    } else if (was_unverified_) {
        // Runs once per change from unverified to verified. Rooms with undecrypted messages are
        // read again with a fresh retry count, and their page count is dropped so that the quota
        // does not hold them back.
        was_unverified_ = false;
        std::lock_guard lock(status_->crawl_states_mutex);
        for (auto& [room_id, state] : status_->crawl_states) {
            if (state.undecrypted == 0) continue;
            state = restarted(state, 0);
            pages_fetched_.erase(room_id);
            // The job may run after the lock is released, so it owns copies instead of referring
            // into the shared map. Nothing waits for the result here.
            writer_->submit([room_id = room_id, copy = state](search::SearchIndex& index) {
                index.save_crawl_state(room_id, copy);
            });
        }
    }

    const auto now = Clock::now();
    // A room waiting out a retry time is left out of both kinds of step, even when it is the
    // searched one. Expired times stay in the map and simply no longer match.
    std::vector<session::CrawlRoom> kept;
    for (const auto& room : status_->crawl_rooms.get()) {
        auto retry = retry_after_.find(room.room_id);
        if (retry == retry_after_.end() || retry->second <= now) kept.push_back(room);
    }
    // Latest activity first; rooms without a known time count as 0 and come last, and ties keep
    // the order of the list.
    std::stable_sort(kept.begin(), kept.end(), [](const session::CrawlRoom& a, const session::CrawlRoom& b) {
        return a.last_activity.value_or(0) > b.last_activity.value_or(0);
    });

    auto incomplete = [&](const std::string& room_id) {
        auto state = room_state(room_id);
        return !state || !state->complete;
    };
    // The searched room goes ahead of other rooms' catch-ups, and its back-fill ignores both the
    // page quota and the index_history switch. Once it needs neither step, the usual order
    // applies.
    if (auto searched = status_->search_room.get()) {
        for (const auto& room : kept) {
            if (room.room_id != *searched) continue;
            if (room_needs_crawl(room, now)) return {NextRoom::Kind::CatchUp, room.room_id, 0};
            if (incomplete(room.room_id)) return {NextRoom::Kind::Backfill, room.room_id, kBackfillPagesPerStep};
            break;
        }
    }
    for (const auto& room : kept)
        if (room_needs_crawl(room, now)) return {NextRoom::Kind::CatchUp, room.room_id, 0};
    // With history indexing off, catch-ups above still run; only general back-fill stops.
    if (!status_->index_history.load()) return {};

    std::vector<const session::CrawlRoom*> candidates;
    for (const auto& room : kept)
        if (incomplete(room.room_id)) candidates.push_back(&room);
    if (candidates.empty()) return {};
    auto fetched = [&](const std::string& room_id) {
        auto it = pages_fetched_.find(room_id);
        return it == pages_fetched_.end() ? std::uint64_t{0} : it->second;
    };
    // Spreads the work in rounds instead of finishing one room first. With quota 3, two rooms get
    // 3 pages each; the quota then becomes 12 and each gets 9 more; at 48 the remaining 36 are
    // taken in steps of at most 10.
    for (const auto* room : candidates) {
        const std::uint64_t count = fetched(room->room_id);
        if (count < page_quota_)
            return {NextRoom::Kind::Backfill, room->room_id, std::min(page_quota_ - count, kBackfillPagesPerStep)};
    }
    page_quota_ *= 4;
    const std::uint64_t count = fetched(candidates.front()->room_id);
    // The searched room can be far past the quota. With 40 pages fetched and a quota raised from 3
    // to 12, the unsigned difference would wrap around, so one page is given instead.
    return {NextRoom::Kind::Backfill, candidates.front()->room_id,
            page_quota_ > count ? std::min(page_quota_ - count, kBackfillPagesPerStep) : 1};
}

// Asks the index once for each newly listed room. It has to run before next_room, which would
// otherwise take a room with a stored state for one never crawled.
QCoro::Task<void> HistoryCrawler::load_new_states() {
    std::vector<std::string> ids;
    for (const auto& room : status_->crawl_rooms.get())
        if (!loaded_rooms_.contains(room.room_id) && std::find(ids.begin(), ids.end(), room.room_id) == ids.end())
            ids.push_back(room.room_id);
    if (ids.empty()) co_return;
    std::map<std::string, search::CrawlState> loaded;
    if (index_) {
        try {
            auto job = [index = index_, ids] { return index->load_crawl_states(ids); };
            auto loading = handle_.spawn_blocking(std::move(job));
            loaded = co_await std::move(loading);
        } catch (const std::exception&) {
            loaded.clear();  // read as "nothing stored"
        }
    }
    // Marks rooms with nothing stored, and those whose load failed, as well; they are not asked
    // for again until a reset.
    loaded_rooms_.insert(ids.begin(), ids.end());
    for (auto& [room_id, state] : loaded) {
        // Stored counts 0, 1 and 2 allow a restart and are saved as 1, 2 and 3; at 3 the state is
        // used as it stands. This ends the rereading of rooms whose keys never come. The new count
        // is saved before any page is read, so an interrupted attempt counts too.
        if (state.undecrypted > 0 && state.utd_retries <= 2) {
            // Read the room again from the live end; the keys may have arrived since.
            state = restarted(state, state.utd_retries + 1);
            auto saving = save_state(room_id, state);
            co_await std::move(saving);
        }
        set_room_state(room_id, state);
    }
}

// Returns once the queued job has run. The outcome is dropped: after a failed write the crawl goes
// on from memory, and a restart would begin from the older stored state.
QCoro::Task<void> HistoryCrawler::save_state(std::string room_id, search::CrawlState state) {
    if (!writer_) co_return;
    auto job = [room_id, state](search::SearchIndex& index) {
        index.save_crawl_state(room_id, state);
        return true;
    };
    auto saving = write_in_order<bool>(*writer_, std::move(job), false);
    (void)co_await std::move(saving);
}

// `generation` must be read before the step's first suspension. Read later, it would already match
// the new index, and progress made in the old one would be recorded for it.
QCoro::Task<void> HistoryCrawler::commit_state(std::string room_id, search::CrawlState state,
                                               std::uint64_t generation) {
    if (status_->index_generation.load() != generation) co_return;
    auto saving = save_state(room_id, state);
    co_await std::move(saving);
    // A reset while the state was being stored: the fresh index must not get this room's old state.
    if (status_->index_generation.load() != generation) co_return;
    set_room_state(room_id, state);
}

// An empty result covers a missing client or room, an id that does not parse, a failed build and
// the end of the session. Callers therefore check cancelled() before they treat it as an
// unreachable room or cursor.
QCoro::Task<std::optional<RoomCrawl>> HistoryCrawler::open_crawl_timeline(std::string room_id,
                                                                          std::optional<std::string> resume_event_id) {
    auto client = client_.lock();
    if (!client) co_return std::nullopt;
    auto parsed = mx::RoomId::parse(room_id);
    if (!parsed) co_return std::nullopt;
    auto room = client->get_room(*parsed);
    if (!room) co_return std::nullopt;
    // One attempt per room for the crawler's lifetime, as the id is inserted before the load; a
    // failure is logged and the crawl goes on without the members.
    if (members_loaded_.insert(room_id).second) {
        auto loading = room->sync_members();
        auto loaded = co_await std::move(loading);
        if (!loaded) crawler_log()->debug("поиск: участники не загрузились: {}", loaded.error().display());
        if (cancelled()) co_return std::nullopt;
    }
    mx::TimelineFocus focus = mx::TimelineFocus::live();
    // With a cursor the timeline opens around that event, so paging back continues from there
    // instead of from the live end.
    if (resume_event_id) {
        auto event = mx::EventId::parse(*resume_event_id);
        if (!event) co_return std::nullopt;
        focus = mx::TimelineFocus::event(*event, 10);
    }
    mx::TimelineBuilder builder(room);
    builder.with_focus(std::move(focus)).with_internal_id_prefix("index-").track_read_receipts(false);
    auto building = builder.build();
    auto built = co_await std::move(building);
    if (!built) co_return std::nullopt;
    co_return RoomCrawl{user_id_, *built, {}, {}, true};
}

QCoro::Task<search::IndexBatchSummary> HistoryCrawler::index_entries(std::string room_id,
                                                                     std::vector<search::IndexEntry> entries) {
    // A page without messages, such as a stretch of state changes, writes nothing and leaves the
    // times in the summary empty; it does not count as a failure.
    if (entries.empty()) co_return search::IndexBatchSummary{};
    search::IndexBatchSummary failed;
    failed.failure = Error("запись прервана");
    auto job = [room_id, entries = std::move(entries)](search::SearchIndex& index) {
        return search::index_crawl_batch_blocking(index, entries, room_id);
    };
    auto writing = write_in_order<search::IndexBatchSummary>(*writer_, std::move(job), std::move(failed));
    auto summary = co_await std::move(writing);
    status_->raise_index_revision();
    co_return summary;
}

QCoro::Task<Result<void>> HistoryCrawler::catch_up(std::string room_id) {
    const std::uint64_t generation = status_->index_generation.load();
    search::CrawlState state = room_state(room_id).value_or(search::CrawlState{});
    // Taken before any page is read. A message arriving during the step raises the listed activity
    // above this value, and the room becomes due again.
    const std::int64_t listed = listed_activity(room_id);
    last_catch_up_[room_id] = Clock::now();
    std::optional<Gap> gap;
    if (auto it = gaps_.find(room_id); it != gaps_.end()) gap = it->second;

    auto opening = open_crawl_timeline(room_id, gap ? std::optional<std::string>(gap->cursor) : std::nullopt);
    auto crawl = co_await std::move(opening);
    if (cancelled()) co_return fail("сессия завершена");
    if (!crawl) {
        if (gap) {
            // The cursor's event cannot be reached any more: the next catch-up walks from the live
            // end again. The room's newest time never passed the gap, so nothing is skipped.
            gaps_.erase(room_id);
            co_return Result<void>{};
        }
        // Marks the activity as handled, so a room that cannot be opened is not picked for
        // catch-up at once again. This is kept in memory only.
        state.room_ts = listed;
        set_room_state(room_id, state);
        co_return Result<void>{};
    }

    const std::optional<std::int64_t> known_newest = state.newest_ts;
    std::optional<std::int64_t> newest = known_newest;
    // The earlier step saw the newest messages above the gap; this one starts below them and would
    // otherwise end with too low a newest time.
    if (gap && gap->newest && (!newest || *gap->newest > *newest)) newest = gap->newest;
    bool reached_indexed = false;
    for (int page_no = 0; page_no < times_.catch_up_pages; ++page_no) {
        auto fetching = crawl_room_page(*crawl);
        auto page = co_await std::move(fetching);
        if (cancelled()) co_return fail("сессия завершена");
        if (!page) co_return fail(std::move(page.error()));
        auto writing = index_entries(room_id, std::move(page->entries));
        auto summary = co_await std::move(writing);
        // A page that did not reach the index is a failed page: nothing of this step counts.
        if (summary.failure) co_return fail(std::move(*summary.failure).context("запись в индекс"));
        if (summary.newest_ts && (!newest || *summary.newest_ts > *newest)) newest = summary.newest_ts;
        const auto oldest = crawl->timeline->oldest_event();
        if (page->reached_start) {
            state.complete = true;
            reached_indexed = true;
            break;
        }
        // With 100 as the newest indexed time, a page reaching back to 130 continues and one
        // reaching 95 stops. That last page can overlap, so messages at or below 100 may be
        // written again.
        if (known_newest && oldest && oldest->origin_server_ts <= *known_newest) {
            reached_indexed = true;
            break;
        }
        if (!known_newest && summary.oldest_ts) {
            reached_indexed = true;  // a room never indexed: back-fill does the rest
            break;
        }
    }
    const auto oldest = crawl->timeline->oldest_event();
    // Gives back-fill its starting point only when there is none. An existing cursor lies deeper
    // in the past, and moving it up would make back-fill repeat its work.
    if (!state.oldest_event_id && oldest) {
        state.oldest_event_id = oldest->event_id;
        state.oldest_ts = oldest->origin_server_ts;
    }
    // Example: indexed up to 100, the pages run out at 300 after seeing 500. newest_ts stays 100
    // and the gap keeps the event at 300 with 500; the next step reads from 300 down past 100, and
    // newest_ts becomes 500.
    if (reached_indexed || !known_newest) {
        state.newest_ts = newest;
        gaps_.erase(room_id);
    } else if (oldest) {
        // Out of pages above what is indexed: the newest time stays below the gap until it is closed.
        gaps_[room_id] = Gap{oldest->event_id, newest};
    }
    state.room_ts = listed;
    auto committing = commit_state(room_id, state, generation);
    co_await std::move(committing);
    co_return Result<void>{};
}

QCoro::Task<Result<void>> HistoryCrawler::backfill(std::string room_id, std::uint64_t pages) {
    const std::uint64_t generation = status_->index_generation.load();
    search::CrawlState state = room_state(room_id).value_or(search::CrawlState{});
    const std::optional<std::string> start_resume = state.oldest_event_id;

    auto opening = open_crawl_timeline(room_id, start_resume);
    auto crawl = co_await std::move(opening);
    if (cancelled()) co_return fail("сессия завершена");
    if (!crawl) {
        // A cursor that cannot be opened is dropped, and the next attempt starts from the live
        // end. Without a cursor the room itself did not open, so it waits.
        if (state.oldest_event_id) state.oldest_event_id.reset();
        else retry_after_[room_id] = Clock::now() + times_.unopened_room;
        set_room_state(room_id, state);
        co_return Result<void>{};
    }

    const std::uint64_t budget = pages == 0 ? 1 : pages;
    for (std::uint64_t page_no = 0; page_no < budget; ++page_no) {
        auto fetching = crawl_room_page(*crawl);
        auto page = co_await std::move(fetching);
        if (cancelled()) co_return fail("сессия завершена");
        if (!page) co_return fail(std::move(page.error()));
        auto writing = index_entries(room_id, std::move(page->entries));
        auto summary = co_await std::move(writing);
        if (summary.failure) co_return fail(std::move(*summary.failure).context("запись в индекс"));
        state.undecrypted += summary.undecrypted;
        // Counted at once, so pages read before a later failure in the same step still use up the
        // room's quota.
        ++pages_fetched_[room_id];
        if (page->reached_start) {
            state.complete = true;
            break;
        }
    }

    // The resume point is the oldest event reached, of any kind: a stretch of history without
    // messages (state changes, reactions) still moves it.
    const auto oldest = crawl->timeline->oldest_event();
    // An empty start_resume compares unequal to any id, so in a first back-fill any event at all
    // counts as progress.
    const bool moved = oldest && oldest->event_id != start_resume;
    if (moved) {
        state.oldest_event_id = oldest->event_id;
        // The cursor follows the timeline's order, but the time only ever goes down:
        // origin_server_ts is set by the sending server and need not decrease on the way back.
        if (!state.oldest_ts || oldest->origin_server_ts < *state.oldest_ts) state.oldest_ts = oldest->origin_server_ts;
    }
    if (state.complete || moved) {
        state.stalls = 0;
    } else {
        // No further into the past: try again later, waiting longer each time. Only the start of
        // the room makes it complete.
        ++state.stalls;
        auto wait = times_.stall_first;
        // With the defaults, stall 1 waits 60 s, stall 2 120 s, stall 6 1920 s; stall 7 reaches
        // 3840 s and is cut to 3600 s. The loop stops at the maximum, so many stalls cannot
        // overflow the wait.
        for (std::uint64_t i = 1; i < state.stalls && wait < times_.stall_max; ++i) wait *= 2;
        retry_after_[room_id] = Clock::now() + std::min(wait, times_.stall_max);
    }
    auto committing = commit_state(room_id, state, generation);
    co_await std::move(committing);
    co_return Result<void>{};
}

QCoro::Task<void> HistoryCrawler::crawl_room(NextRoom step) {
    Result<void> result;
    if (step.kind == NextRoom::Kind::CatchUp) {
        auto running = catch_up(step.room_id);
        result = co_await std::move(running);
    } else if (step.kind == NextRoom::Kind::Backfill) {
        auto running = backfill(step.room_id, step.pages);
        result = co_await std::move(running);
    }
    // Once the session has ended, an error only reflects that end, so it is neither logged nor
    // given a retry time.
    if (result || cancelled()) co_return;
    crawler_log()->warn("поиск: обход истории не удался: {}", result.error().display());
    // Without this wait next_room could choose the same failing room on every loop.
    retry_after_[step.room_id] = Clock::now() + times_.failed_step;
}

QCoro::Task<void> HistoryCrawler::sleep(std::chrono::milliseconds duration) {
    // Sliced, so the end of the session ends the wait.
    const auto until = Clock::now() + duration;
    while (!cancelled()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        co_await QCoro::sleepFor(std::min(left, std::chrono::milliseconds(50)));
    }
}

QCoro::Task<void> run_crawler(std::shared_ptr<HistoryCrawler> crawler) {
    session::SessionScope::Running running(crawler->scope());
    while (!crawler->cancelled()) {
        // The reset comes before loading, so rooms forgotten here get their states from the fresh
        // index in the same pass.
        crawler->take_reset();
        auto loading = crawler->load_new_states();
        co_await std::move(loading);
        if (crawler->cancelled()) break;
        const NextRoom next = crawler->next_room();
        if (next.kind == NextRoom::Kind::Idle) {
            crawler->report_progress(false);
            auto waiting = crawler->sleep(crawler->times().idle);
            co_await std::move(waiting);
            continue;
        }
        if (next.kind == NextRoom::Kind::Backfill) crawler->report_progress(true);
        auto stepping = crawler->crawl_room(next);
        co_await std::move(stepping);
        crawler->report_progress(false);
        auto pacing = crawler->sleep(crawler->times().pace);
        co_await std::move(pacing);
    }
}

session::CrawlerLauncher crawler_launcher(CrawlerTimes times) {
    return [times](session::CrawlerStart start) {
        // The later code uses the scope and the writer without checking for null, so nothing is
        // started when one is absent.
        if (!start.search_index || !start.index_writer || !start.scope) return;
        // Copied out first, because `start` is moved into the crawler on the next line.
        auto handle = start.handle;
        auto crawler = std::make_shared<HistoryCrawler>(std::move(start), times);
        // run_crawler takes its own shared pointer, which keeps the crawler alive for as long as
        // the loop runs.
        auto job = [crawler] { return run_crawler(crawler); };
        handle.spawn_detached(std::move(job));  // ends with the session
    };
}

}  // namespace kivo::indexing
