// History pages from a server that answers an empty page with a token to go on from: that is not
// the start of the room, for the live timeline (through the event cache) and a focused one alike.
#include "matrix/client/room.h"
#include "matrix/client/sync_test_support.h"
#include "matrix/client/timeline.h"

namespace {

using kivo::test::answer;
using kivo::test::event;
using kivo::test::joined;
using json = nlohmann::ordered_json;

constexpr const char* kRoom = "!room:scripted";
constexpr const char* kMessages = "/_matrix/client/v3/rooms/!room:scripted/messages";

json message(const std::string& id, const std::string& body) {
    return event("m.room.message", id, {{"msgtype", "m.text"}, {"body", body}});
}

bool shows(const std::shared_ptr<mx::Timeline>& t, const std::string& id) {
    for (const auto& item : t->items())
        if (const auto* e = item->event(); e && e->event_id == id) return true;
    return false;
}

class HistoryPages : public kivo::test::ScriptedSync {};

TEST_F(HistoryPages, AnEmptyPageWithATokenIsNotTheStart) {
    json first = joined("s1", kRoom, json::array({message("$new", "newest")}));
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
    server_->queue(kMessages, answer(200, {{"chunk", json::array()}, {"start", "c5"}, {"end", "c4"}}));
    server_->queue(kMessages,
                   answer(200, {{"chunk", json::array({message("$before", "before the middle")})}, {"start", "c4"}}));
    auto focused = QCoro::waitFor(
        mx::TimelineBuilder(room).with_focus(mx::TimelineFocus::event(*mx::EventId::parse("$mid"), 10)).build());
    ASSERT_TRUE(focused) << focused.error().display();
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

}  // namespace
