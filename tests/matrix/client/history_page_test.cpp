// History pages from a server that answers an empty page with a token to go on from: that is not
// the start of the room, for the live timeline (through the event cache) and a focused one alike.
#include <future>

#include "matrix/client/room.h"
#include "matrix/client/sync_test_support.h"
#include "matrix/client/timeline.h"
#include "matrix/store/store_executor.h"

namespace {

using kivo::test::answer;
using kivo::test::event;
using kivo::test::joined;
using kivo::test::wait_until;
using json = nlohmann::ordered_json;

constexpr const char* kRoom = "!room:scripted";
constexpr const char* kMessages = "/_matrix/client/v3/rooms/!room:scripted/messages";

json message(const std::string& id, const std::string& body) {
    return event("m.room.message", id, {{"msgtype", "m.text"}, {"body", body}});
}

// Items that carry no event are skipped, so only event ids are compared.
bool shows(const std::shared_ptr<mx::Timeline>& t, const std::string& id) {
    for (const auto& item : t->items())
        if (const auto* e = item->event(); e && e->event_id == id) return true;
    return false;
}

class HistoryPages : public kivo::test::ScriptedSync {};

// Both halves script an empty page that has an end token, then a page with one message and no end
// token. Only the second may be reported as the start of the room.
TEST_F(HistoryPages, AnEmptyPageWithATokenIsNotTheStart) {
    json first = joined("s1", kRoom, json::array({message("$new", "newest")}));
    // A limited timeline with a prev_batch leaves older history to fetch, beginning at t10.
    first["rooms"]["join"][kRoom]["timeline"]["limited"] = true;
    first["rooms"]["join"][kRoom]["timeline"]["prev_batch"] = "t10";
    server_->queue_sync(first);
    auto client = open_client();
    ASSERT_TRUE(client);
    auto sync = mx::SyncService::build(client, fast_options());
    ASSERT_TRUE(QCoro::waitFor(sync->start()));
    auto room = client->get_room(*mx::RoomId::parse(kRoom));
    ASSERT_TRUE(room);

    // Live: an empty page, then the oldest message and no further token.
    server_->queue(kMessages, answer(200, {{"chunk", json::array()}, {"start", "t10"}, {"end", "t9"}}));
    server_->queue(kMessages, answer(200, {{"chunk", json::array({message("$old", "oldest")})}, {"start", "t9"}}));
    auto live = QCoro::waitFor(mx::TimelineBuilder(room).build());
    ASSERT_TRUE(live) << live.error().display();
    bool at_start = false;
    // Up to three calls are accepted, as only the outcome matters here. If the empty page were
    // taken for the start, the loop would stop before "$old" was fetched and the shows() check
    // below would fail.
    for (int i = 0; i < 3 && !at_start; ++i) {
        auto page = QCoro::waitFor((*live)->paginate_backwards(100));
        ASSERT_TRUE(page) << page.error().display();
        at_start = page->hit_start;
    }
    EXPECT_TRUE(at_start);
    EXPECT_TRUE(shows(*live, "$old"));

    // Focused: the same from a token of the context answer.
    server_->queue("/_matrix/client/v3/rooms/!room:scripted/context/",
                   answer(200, {{"event", message("$mid", "middle")},
                                {"events_before", json::array()},
                                {"events_after", json::array()},
                                {"start", "c5"},
                                {"end", "c6"}}));
    // Backward paging starts from the context answer's start token, c5; its end token, c6, points
    // the other way.
    server_->queue(kMessages, answer(200, {{"chunk", json::array()}, {"start", "c5"}, {"end", "c4"}}));
    server_->queue(kMessages,
                   answer(200, {{"chunk", json::array({message("$before", "before the middle")})}, {"start", "c4"}}));
    auto focused = QCoro::waitFor(
        mx::TimelineBuilder(room).with_focus(mx::TimelineFocus::event(*mx::EventId::parse("$mid"), 10)).build());
    ASSERT_TRUE(focused) << focused.error().display();
    // Here the calls are counted: the first must bring the empty page without hit_start, the
    // second the message with it.
    auto empty = QCoro::waitFor((*focused)->paginate_backwards(100));
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_FALSE(empty->hit_start);
    auto last = QCoro::waitFor((*focused)->paginate_backwards(100));
    ASSERT_TRUE(last) << last.error().display();
    EXPECT_TRUE(last->hit_start);
    EXPECT_TRUE(shows(*focused, "$before"));

    live->reset();
    focused->reset();
    close(sync, client);
}

// The ids of a room's cached chain, oldest first.
std::vector<std::string> chain_ids(const std::shared_ptr<mx::Client>& client) {
    // INT64_MAX lies above any position, so this reads the newest 100 rows. They come newest
    // first, hence the reverse walk below.
    auto rows = QCoro::waitFor(client->event_cache().load_before(kRoom, INT64_MAX, 100));
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<std::string> ids;
    if (rows)
        for (auto it = rows->rbegin(); it != rows->rend(); ++it) ids.push_back(it->event_id);
    return ids;
}

// A history page and a sync response that land together, either one's write waiting behind the
// other's: the cache keeps the events of both, later events take places of their own, and the
// next page goes on from where this one ended, also after a restart. A response that starts the
// chain anew leaves the page out (its events would sit before the new chain with a stretch
// missing between).
TEST_F(HistoryPages, APageAndASyncThatLandTogetherBothKeepTheirEvents) {
    struct Case {
        const char* what;
        bool sync_first;
        bool gap;
        // The expected chain, oldest first, after both writes and one more sync.
        std::vector<std::string> chain;
        // The token the next backward request must start from, before and after the restart.
        const char* next_page_from;
    };
    // Without a gap the page's $p1 and $p2 go in front of $a1 and $a2, $b1 and $c1 follow, and
    // paging continues from the page's end, t8. With a gap the chain begins again at $b1, so the
    // $a events and the page drop out and paging continues from the sync's prev_batch, t20.
    const std::vector<Case> cases = {
        {"the page, then a sync", false, false, {"$p1", "$p2", "$a1", "$a2", "$b1", "$c1"}, "t8"},
        {"a sync, then the page", true, false, {"$p1", "$p2", "$a1", "$a2", "$b1", "$c1"}, "t8"},
        {"the page, then a gap", false, true, {"$b1", "$c1"}, "t20"},
        {"a gap, then the page", true, true, {"$b1", "$c1"}, "t20"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A store of its own gives the case an empty cache; the same name reopens it for the
        // restart below.
        const std::string store = "store-" + std::to_string(n++);
        auto client = open_client(store);
        ASSERT_TRUE(client);
        json first = joined("s1", kRoom, json::array({message("$a1", "a1"), message("$a2", "a2")}));
        first["rooms"]["join"][kRoom]["timeline"]["limited"] = true;
        first["rooms"]["join"][kRoom]["timeline"]["prev_batch"] = "t10";
        ASSERT_TRUE(QCoro::waitFor(client->process_sync_response(first)));

        // The store thread waits until the gate opens: both writes queue behind it.
        auto gate = std::make_shared<std::promise<void>>();
        // Opens the gate at the latest on leaving the scope, so a failed ASSERT does not leave the
        // store thread waiting forever. The flag is needed because a second set_value() would
        // throw. Declared after client, it is destroyed before it.
        struct Opener {
            std::shared_ptr<std::promise<void>> gate;
            bool open = false;
            void operator()() {
                if (!open) gate->set_value();
                open = true;
            }
            ~Opener() { (*this)(); }
        } opener{gate};
        auto held = client->store_executor()->run([opened = gate->get_future().share()] {
            opened.wait();
            return kivo::Result<void>{};
        });

        json second = joined("s2", kRoom, json::array({message("$b1", "b1")}));
        if (c.gap) {
            second["rooms"]["join"][kRoom]["timeline"]["limited"] = true;
            second["rooms"]["join"][kRoom]["timeline"]["prev_batch"] = "t20";
        }
        // The chunk runs newest first, as backward pages do, so $p2 precedes $p1 here but follows
        // it in the chain.
        server_->queue(kMessages, answer(200, {{"chunk", json::array({message("$p2", "p2"), message("$p1", "p1")})},
                                               {"start", "t10"},
                                               {"end", "t8"}}));
        // Empty until the coroutine has finished, which is how the waits below tell pending from
        // done.
        std::optional<kivo::Result<void>> synced, paged;
        // The lambdas are named and declared before the tasks because a coroutine lambda's
        // captures live in the lambda object, which must outlive the coroutine.
        auto apply = [&]() -> QCoro::Task<void> { synced = co_await client->process_sync_response(second); };
        auto page = [&]() -> QCoro::Task<void> {
            paged = co_await client->event_cache().paginate_backwards_from_network(kRoom, 10);
        };
        // The store thread is held, so a t8 seen here is what the cache has in memory while the
        // write still waits. A call that has already finished also ends the wait, so an early
        // error shows up in the checks below.
        auto page_known = [&] {
            const mx::RoomCacheRecord* rec = client->event_cache().record(kRoom);
            return (rec && rec->start_token == "t8") || paged.has_value();
        };
        std::optional<QCoro::Task<void>> applying, paging;
        if (c.sync_first) {
            // A QCoro task runs at once up to its first suspension, so the sync's work is under
            // way before the page is requested.
            applying.emplace(apply());
            EXPECT_FALSE(synced.has_value()) << "its write waits at the gate";
        }
        paging.emplace(page());
        // Fixes the order for the other cases: the sync is applied only after the page has been
        // taken in.
        ASSERT_TRUE(wait_until(page_known));
        if (!c.sync_first) applying.emplace(apply());
        opener();
        ASSERT_TRUE(wait_until([&] { return synced.has_value() && paged.has_value(); }));
        ASSERT_TRUE(*synced) << synced->error().display();
        ASSERT_TRUE(*paged) << paged->error().display();
        ASSERT_TRUE(QCoro::waitFor(std::move(held)));
        // One more event after the two writes shows that new positions do not collide with theirs:
        // $c1 must come last and displace nothing.
        ASSERT_TRUE(
            QCoro::waitFor(client->process_sync_response(joined("s3", kRoom, json::array({message("$c1", "c1")})))));
        EXPECT_EQ(chain_ids(client), c.chain);
        EXPECT_EQ(client->event_cache().record(kRoom)->start_token, c.next_page_from);
        // The first client is shut down and released before the store is opened again.
        QCoro::waitFor(client->shutdown());
        client.reset();

        auto again = open_client(store);
        ASSERT_TRUE(again);
        ASSERT_TRUE(QCoro::waitFor(again->event_cache().ensure_loaded()));
        // This client has processed no sync, so the chain can only come from the store.
        EXPECT_EQ(chain_ids(again), c.chain);
        // The content of this page does not matter; it is fetched for the token in its request.
        server_->queue(kMessages, answer(200, {{"chunk", json::array()}}));
        ASSERT_TRUE(QCoro::waitFor(again->event_cache().paginate_backwards_from_network(kRoom, 10)));
        const auto requests = server_->requests();
        ASSERT_FALSE(requests.empty());
        // The trailing "&" ends the token, so that t8 would not also match a longer one such as
        // t80.
        EXPECT_NE(requests.back().find("from=" + std::string(c.next_page_from) + "&"), std::string::npos)
            << requests.back();
        QCoro::waitFor(again->shutdown());
        reset_server();
    }
}

}  // namespace
