// A restart restores only the newest recent events a room's snapshot reads; the older ones stay in
// the event cache. What a person sees must not change: unread counts, mentions, the preview, the
// timeline's pages back to the start, and a sync that repeats a stored event.
#include <sqlite3.h>

#include <algorithm>

#include "matrix/client/room.h"
#include "matrix/client/sync_test_support.h"
#include "matrix/client/timeline.h"
#include "matrix/core/error.h"
#include "matrix/store/state_store.h"

namespace {

using kivo::test::answer;
using kivo::test::event;
using kivo::test::member;
using kivo::test::state_event;
using json = nlohmann::ordered_json;

constexpr const char* kRoom = "!room:scripted";
constexpr const char* kMe = kivo::test::ScriptedHomeserver::kUser;
constexpr const char* kMessages = "/_matrix/client/v3/rooms/!room:scripted/messages";
constexpr int kEvents = 100;  // a whole recent window

const mx::RoomId& room_id() {
    static const mx::RoomId id = *mx::RoomId::parse(kRoom);
    return id;
}

std::string id_of(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "$e%03d", i);
    return buf;
}

json message(int i) {
    return event("m.room.message", id_of(i), {{"msgtype", "m.text"}, {"body", "сообщение " + std::to_string(i)}});
}

// 100 events of bob's, oldest first: two renames, a mention of us, and per case a tail of
// reactions and an edit that are not the room's latest event.
json timeline(int relations_from) {
    json out = json::array();
    for (int i = 0; i < kEvents; ++i) {
        if (i == 5 || i == 60) {
            out.push_back(state_event("m.room.name", "", id_of(i), {{"name", i == 5 ? "Старое имя" : "Новое имя"}}));
        } else if (i == 50) {
            out.push_back(
                event("m.room.message", id_of(i),
                      {{"msgtype", "m.text"}, {"body", "Алиса, глянь"}, {"m.mentions", {{"user_ids", {kMe}}}}}));
        } else if (i >= relations_from && i == kEvents - 2) {
            out.push_back(
                event("m.room.message", id_of(i),
                      {{"msgtype", "m.text"},
                       {"body", "* исправлено"},
                       {"m.new_content", {{"msgtype", "m.text"}, {"body", "исправлено"}}},
                       {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", id_of(relations_from - 1)}}}}));
        } else if (i >= relations_from) {
            out.push_back(event("m.reaction", id_of(i),
                                {{"m.relates_to",
                                  {{"rel_type", "m.annotation"},
                                   {"event_id", id_of(relations_from - 1)},
                                   {"key", std::to_string(i)}}}}));
        } else {
            out.push_back(message(i));
        }
    }
    return out;
}

json receipt(const std::string& event_id) {
    return json{{"type", "m.receipt"}, {"content", {{event_id, {{"m.read", {{kMe, {{"ts", 1}}}}}}}}}};
}

json first_sync(int relations_from, std::optional<int> read_up_to) {
    json state = json::array({state_event("m.room.create", "", "$create", {{"room_version", "10"}}),
                              member("@bob:scripted", "join", "$bob"), member(kMe, "join", "$me"),
                              state_event("m.room.encryption", "", "$enc", {{"algorithm", "m.megolm.v1.aes-sha2"}})});
    json room = {{"state", {{"events", state}}},
                 {"timeline", {{"events", timeline(relations_from)}, {"limited", true}, {"prev_batch", "t0"}}}};
    if (read_up_to) room["ephemeral"] = {{"events", json::array({receipt(id_of(*read_up_to))})}};
    return json{{"next_batch", "s1"}, {"rooms", {{"join", {{kRoom, room}}}}}};
}

// The timeline's event ids from its first screen back to the room's start.
std::vector<std::string> scroll_to_start(const std::shared_ptr<mx::Room>& room) {
    auto t = QCoro::waitFor(mx::TimelineBuilder(room).build());
    EXPECT_TRUE(t) << t.error().display();
    if (!t) return {};
    for (int i = 0; i < 20; ++i) {
        auto page = QCoro::waitFor((*t)->paginate_backwards(20));
        EXPECT_TRUE(page) << page.error().display();
        if (!page || page->hit_start) break;
    }
    std::vector<std::string> ids;
    for (const auto& item : (*t)->items())
        if (const auto* e = item->event(); e && e->event_id) ids.push_back(*e->event_id);
    return ids;
}

void expect_in_order_without_repeats(const std::vector<std::string>& ids) {
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(ids, sorted);
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

class RestoreWindow : public kivo::test::ScriptedSync {
protected:
    // The room's start, for the page that goes past the chain.
    void queue_room_start() { server_->queue(kMessages, answer(200, {{"chunk", json::array()}, {"start", "t0"}})); }
    // A first session that stores the room read to its end, then ends, so the next client restarts.
    void store_a_read_room() {
        auto client = open_client();
        ASSERT_TRUE(client);
        ASSERT_TRUE(QCoro::waitFor(client->process_sync_response(first_sync(kEvents, 99))));
        QCoro::waitFor(client->shutdown());
    }
};

// The bound: down to the newest read position (own receipt or own event) and the newest event the
// preview may show. A room read far back, or never, is read whole: every one of its unread
// events is counted, as before.
TEST_F(RestoreWindow, ARestartShowsWhatTheWholeWindowShowed) {
    struct Case {
        const char* what;
        std::optional<int> read_up_to;
        int relations_from;  // reactions and an edit from here to the end
        std::uint64_t unread, mentions;
        bool lower_bound;
        const char* preview;
        std::size_t held;
    };
    const std::vector<Case> cases = {
        {"read to the end", 99, kEvents, 0, 0, false, "сообщение 99", 1},
        {"read up to an old event", 10, kEvents, 88, 1, false, "сообщение 99", 90},
        {"never read", std::nullopt, kEvents, 98, 1, true, "сообщение 99", 100},
        {"read, the preview behind reactions and an edit", 99, 94, 0, 0, false, "исправлено", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_server();
        const std::string store = std::string("store-") + std::to_string(&c - cases.data());
        mx::RoomInfo shown;
        std::vector<std::string> pages;
        {
            auto client = open_client(store);
            ASSERT_TRUE(client);
            ASSERT_TRUE(QCoro::waitFor(client->process_sync_response(first_sync(c.relations_from, c.read_up_to))));
            auto room = client->get_room(room_id());
            ASSERT_TRUE(room);
            shown = *room->info();
            queue_room_start();
            pages = scroll_to_start(room);
            QCoro::waitFor(client->shutdown());
        }
        EXPECT_EQ(shown.unread.messages, c.unread);
        EXPECT_EQ(shown.unread.mentions, c.mentions);
        EXPECT_EQ(shown.unread.lower_bound, c.lower_bound);
        const auto* latest = std::get_if<mx::latest::Remote>(&shown.latest_event);
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->event["content"]["body"], c.preview);

        auto client = open_client(store);
        ASSERT_TRUE(client);
        auto room = client->get_room(room_id());
        ASSERT_TRUE(room);
        EXPECT_EQ(room->data().recent.size(), c.held);
        EXPECT_EQ(room->data().recent.window_size(), static_cast<std::size_t>(kEvents));
        EXPECT_TRUE(*room->info() == shown);
        EXPECT_EQ(room->display_name(), "Новое имя");
        queue_room_start();
        auto restored_pages = scroll_to_start(room);
        EXPECT_EQ(restored_pages, pages);
        // Every message and rename is there; reactions and the edit are not items of their own.
        EXPECT_EQ(restored_pages.size(), static_cast<std::size_t>(std::min(c.relations_from, kEvents)));
        expect_in_order_without_repeats(restored_pages);
        QCoro::waitFor(client->shutdown());
    }
}

// A server that sends a stored event again after a restart, older than what the room holds: it is
// no new message, does not take back the room's name, and is not stored twice.
TEST_F(RestoreWindow, ARepeatedStoredEventAfterARestartIsNoNews) {
    ASSERT_NO_FATAL_FAILURE(store_a_read_room());
    auto client = open_client();
    ASSERT_TRUE(client);
    auto room = client->get_room(room_id());
    ASSERT_TRUE(room);
    ASSERT_EQ(room->data().recent.size(), 1u);

    json repeats = json::array(
        {state_event("m.room.name", "", id_of(5), {{"name", "Старое имя"}}), message(40), message(kEvents)});
    json again = {{"next_batch", "s2"},
                  {"rooms", {{"join", {{kRoom, {{"timeline", {{"events", repeats}, {"limited", false}}}}}}}}}};
    ASSERT_TRUE(QCoro::waitFor(client->process_sync_response(again)));
    EXPECT_EQ(room->display_name(), "Новое имя");
    EXPECT_EQ(room->info()->unread.messages, 1u);
    EXPECT_EQ(room->data().recent.size(), 2u);
    EXPECT_EQ(room->data().recent.window_size(), static_cast<std::size_t>(kEvents));
    queue_room_start();
    auto ids = scroll_to_start(room);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEvents + 1));
    expect_in_order_without_repeats(ids);
    QCoro::waitFor(client->shutdown());

    // And after the next restart, from the store alone.
    auto later = open_client();
    ASSERT_TRUE(later);
    auto restored = later->get_room(room_id());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->display_name(), "Новое имя");
    EXPECT_EQ(restored->info()->unread.messages, 1u);
    queue_room_start();
    ids = scroll_to_start(restored);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEvents + 1));
    expect_in_order_without_repeats(ids);
    QCoro::waitFor(later->shutdown());
}

// A window of nothing but reactions: the room still previews its latest message, with that
// message's time, and so after a restart, which reads the preview from the store and so need
// not read the whole window.
TEST_F(RestoreWindow, AWindowOfReactionsKeepsThePreviewThroughARestart) {
    ASSERT_NO_FATAL_FAILURE(store_a_read_room());
    auto client = open_client();
    ASSERT_TRUE(client);
    auto room = client->get_room(room_id());
    ASSERT_TRUE(room);
    const auto before = room->info()->recency_stamp;
    json flood = json::array();
    for (int i = 0; i < kEvents + 20; ++i)
        flood.push_back(
            event("m.reaction", "$r" + std::to_string(i),
                  {{"m.relates_to",
                    {{"rel_type", "m.annotation"}, {"event_id", id_of(kEvents - 1)}, {"key", std::to_string(i)}}}}));
    // Read to the end: the newest reaction holds the receipt.
    json again = {{"next_batch", "s2"},
                  {"rooms",
                   {{"join",
                     {{kRoom,
                       {{"timeline", {{"events", flood}}},
                        {"ephemeral", {{"events", json::array({receipt("$r" + std::to_string(kEvents + 19))})}}}}}}}}}};
    ASSERT_TRUE(QCoro::waitFor(client->process_sync_response(again)));
    const mx::RoomInfo shown = *room->info();
    const auto* latest = std::get_if<mx::latest::Remote>(&shown.latest_event);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->event["content"]["body"], "сообщение 99");
    EXPECT_EQ(shown.recency_stamp, before);
    QCoro::waitFor(client->shutdown());

    auto later = open_client();
    ASSERT_TRUE(later);
    auto restored = later->get_room(room_id());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(*restored->info() == shown);
    // The kept message stands for the preview: the restore reads only down to the receipt.
    EXPECT_EQ(restored->data().recent.size(), 1u);
    EXPECT_EQ(restored->data().recent.window_size(), static_cast<std::size_t>(kEvents));
    QCoro::waitFor(later->shutdown());
}

// The store cannot say whether the events are repeats: nothing of the answer is applied, and once
// the store answers again the same answer applies once.
TEST_F(RestoreWindow, ALookupThatFailsAppliesNothing) {
    ASSERT_NO_FATAL_FAILURE(store_a_read_room());
    auto client = open_client();
    ASSERT_TRUE(client);
    auto room = client->get_room(room_id());
    ASSERT_TRUE(room);

    // Another connection takes the chain away, as a broken file would.
    sqlite3* raw = nullptr;
    const auto db = folder() / mx::store::StateStore::kFileName;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    auto exec = [&](const char* sql) {
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    };
    exec("ALTER TABLE event_chain RENAME TO event_chain_away");
    json again = {
        {"next_batch", "s2"},
        {"rooms", {{"join", {{kRoom, {{"timeline", {{"events", json::array({message(40), message(kEvents)})}}}}}}}}}};
    auto failed = QCoro::waitFor(client->process_sync_response(again));
    ASSERT_FALSE(failed);
    EXPECT_EQ(mx::kind_of(failed.error()), mx::ErrorKind::Store);
    EXPECT_EQ(client->sync_token(), "s1");
    EXPECT_EQ(room->info()->unread.messages, 0u);
    EXPECT_EQ(room->data().recent.size(), 1u);

    exec("ALTER TABLE event_chain_away RENAME TO event_chain");
    sqlite3_close(raw);
    ASSERT_TRUE(QCoro::waitFor(client->process_sync_response(again)));
    EXPECT_EQ(client->sync_token(), "s2");
    EXPECT_EQ(room->info()->unread.messages, 1u);
    queue_room_start();
    auto ids = scroll_to_start(room);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kEvents + 1));
    expect_in_order_without_repeats(ids);
    QCoro::waitFor(client->shutdown());
}

}  // namespace
