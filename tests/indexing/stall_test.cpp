// A server whose history pages stop bringing anything (empty pages that always name the same place
// to go on from): the back-fill stalls, waits longer each time and tries again; it never takes the
// room for complete.
#include "indexing/crawler.h"
#include "matrix/client/room.h"
#include "matrix/client/sync_test_support.h"
#include "search/index.h"
#include "search/write_queue.h"

namespace {

using kivo::test::answer;
using kivo::test::event;
using kivo::test::joined;
using json = nlohmann::ordered_json;
using namespace kivo;

constexpr const char* kRoom = "!room:scripted";
constexpr const char* kMessages = "/_matrix/client/v3/rooms/!room:scripted/messages";
constexpr const char* kContext = "/_matrix/client/v3/rooms/!room:scripted/context/";

json message(const std::string& id, const std::string& body) {
    return event("m.room.message", id, {{"msgtype", "m.text"}, {"body", body}});
}

class CrawlerStall : public kivo::test::ScriptedSync {};

TEST_F(CrawlerStall, AStalledBackfillWaitsAndNeverEndsTheRoom) {
    json first = joined("s1", kRoom, json::array({message("$new", "новое")}));
    first["rooms"]["join"][kRoom]["timeline"]["limited"] = true;
    first["rooms"]["join"][kRoom]["timeline"]["prev_batch"] = "t10";
    server_->queue_sync(first);
    server_->queue("/_matrix/client/v3/rooms/!room:scripted/members", answer(200, {{"chunk", json::array()}}));
    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    ASSERT_TRUE(QCoro::waitFor(sync->start()));

    RuntimeOwner owner;
    crypto::Key32 key{};
    key.fill(3);
    auto index = std::make_shared<search::SearchIndex>(std::nullopt, key);
    index->open_or_reset();
    auto status = session::create_status_watches(true);
    status->sync_running.set(true);
    status->device_verified.set(true);
    status->crawl_rooms.set({{kRoom, 5}});
    auto times = indexing::CrawlerTimes{};
    times.stall_first = std::chrono::milliseconds(60'000);
    auto crawler = std::make_shared<indexing::HistoryCrawler>(
        session::CrawlerStart{owner.handle(), client, index, search::IndexWriter::create(owner.handle(), index), status,
                              std::make_shared<session::SessionScope>()},
        times);
    search::CrawlState listed;
    listed.room_ts = 5;
    listed.newest_ts = 1;
    crawler->set_room_state(kRoom, listed);

    const json empty_page{{"chunk", json::array()}, {"start", "t10"}, {"end", "t10"}};
    // Plenty of them: a live page asks several times before it gives up on one call.
    for (int i = 0; i < 100; ++i) server_->queue(kMessages, answer(200, empty_page));
    // The first step starts at the live end and stands at the newest event afterwards.
    auto first_step = QCoro::waitFor(crawler->backfill(kRoom, 3));
    ASSERT_TRUE(first_step) << first_step.error().display();
    ASSERT_EQ(crawler->room_state(kRoom)->oldest_event_id, std::optional<std::string>("$new"));
    EXPECT_EQ(crawler->room_state(kRoom)->stalls, 0u);

    // Every later step gets no further.
    for (std::uint64_t step = 1; step <= 6; ++step) {
        server_->queue(kContext, answer(200, {{"event", message("$new", "новое")},
                                              {"events_before", json::array()},
                                              {"events_after", json::array()},
                                              {"start", "t10"},
                                              {"end", "t11"}}));
        auto stepped = QCoro::waitFor(crawler->backfill(kRoom, 3));
        ASSERT_TRUE(stepped) << stepped.error().display();
        auto state = crawler->room_state(kRoom);
        EXPECT_EQ(state->stalls, step);
        EXPECT_FALSE(state->complete);
        // The room waits before it is tried again.
        EXPECT_EQ(crawler->next_room(), indexing::NextRoom{});
    }
    EXPECT_EQ(index->load_crawl_states(std::vector<std::string>{kRoom})[kRoom].stalls, 6u);
    close(sync, client);
}

}  // namespace
