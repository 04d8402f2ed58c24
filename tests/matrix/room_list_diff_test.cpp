#include <algorithm>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "matrix/client/client.h"
#include "matrix/client/room_list_service.h"

namespace {

using mx::RoomListItem;
using json = nlohmann::ordered_json;

struct Pool {
    std::map<std::string, std::shared_ptr<mx::Room>> rooms;
    RoomListItem item(const std::string& id, int version = 0) {
        auto& r = rooms[id];
        if (!r) {
            mx::RoomData d;
            d.room_id = id;
            r = std::make_shared<mx::Room>(std::weak_ptr<mx::Client>{}, d);
        }
        auto& info = infos[{id, version}];
        if (!info) {
            auto i = std::make_shared<mx::RoomInfo>();
            i->room_id = id;
            i->recency_stamp = version;
            info = i;
        }
        return RoomListItem{r, info};
    }
    std::vector<RoomListItem> list(const std::string& ids) {  // "a b2 c": room b in version 2
        std::vector<RoomListItem> out;
        std::istringstream in(ids);
        std::string tok;
        while (in >> tok) out.push_back(item(tok.substr(0, 1), tok.size() > 1 ? std::stoi(tok.substr(1)) : 0));
        return out;
    }
    std::map<std::pair<std::string, int>, std::shared_ptr<const mx::RoomInfo>> infos;
};

std::string ops(const std::vector<mx::VectorDiff<RoomListItem>>& diffs) {
    std::string s;
    for (const auto& d : diffs) {
        if (!s.empty()) s += ' ';
        switch (d.op) {
            case mx::VectorDiff<RoomListItem>::Op::Remove: s += "R" + std::to_string(d.index); break;
            case mx::VectorDiff<RoomListItem>::Op::Insert: s += "I" + std::to_string(d.index); break;
            case mx::VectorDiff<RoomListItem>::Op::Set: s += "S" + std::to_string(d.index); break;
            default: s += "?";
        }
    }
    return s;
}

TEST(RoomListDiff, MinimalBatchesForTypicalChanges) {
    struct Case {
        std::string name, from, to, expected;
    };
    const std::vector<Case> cases = {
        {"nothing", "a b c", "a b c", ""},
        {"changed in place", "a b c", "a b1 c", "S1"},
        {"new room", "a b", "c a b", "I0"},
        {"room left the list", "a b c", "a c", "R1"},
        {"moved to top with new info", "a b c", "c1 a b", "R2 I0"},
        {"swap", "a b", "b a", "R0 I1"},
        {"from empty", "", "a b", "I0 I1"},
        {"to empty", "a b", "", "R1 R0"},
    };
    for (const auto& c : cases) {
        Pool pool;
        auto from = pool.list(c.from);
        auto to = pool.list(c.to);
        auto diffs = mx::room_list_diff(from, to);
        EXPECT_EQ(ops(diffs), c.expected) << c.name;
        for (const auto& d : diffs) ASSERT_TRUE(mx::apply_diff(from, d)) << c.name;
        EXPECT_EQ(from, to) << c.name;
    }
}

TEST(RoomListDiff, RandomListsAlwaysConverge) {
    std::mt19937 rng(7);
    Pool pool;
    const std::string letters = "abcdefghijklmnop";
    std::vector<RoomListItem> current;
    for (int round = 0; round < 500; ++round) {
        std::string ids = letters;
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(rng() % (letters.size() + 1));
        std::vector<RoomListItem> next;
        for (char c : ids) next.push_back(pool.item(std::string(1, c), static_cast<int>(rng() % 3)));
        auto diffs = mx::room_list_diff(current, next);
        for (const auto& d : diffs) ASSERT_TRUE(mx::apply_diff(current, d)) << "round " << round;
        ASSERT_EQ(current, next) << "round " << round;
    }
}

// A page of a sorted list where a few rooms changed (new snapshot, gone, new): the diff over the
// touched rooms alone turns the old page into the new one, never moves an untouched room (it is
// only removed or inserted at the page's end) and needs no more edits than the full diff.
TEST(RoomListDiff, TouchedRoomsAloneGiveTheNewPage) {
    std::mt19937 rng(5);
    Pool pool;
    const std::size_t kRooms = 30, kPage = 12;
    std::map<std::string, int> version;  // room -> snapshot; the order is by (-version, id)
    for (std::size_t r = 0; r < kRooms; ++r) version["r" + std::to_string(r)] = static_cast<int>(rng() % 5);
    auto page = [&] {
        std::vector<std::pair<int, std::string>> order;
        for (const auto& [id, v] : version) order.emplace_back(-v, id);
        std::sort(order.begin(), order.end());
        std::vector<RoomListItem> out;
        for (const auto& [v, id] : order) {
            if (out.size() == kPage) break;
            out.push_back(pool.item(id, -v));
        }
        return out;
    };
    auto current = page();
    for (int round = 0; round < 400; ++round) {
        std::vector<const mx::Room*> touched;
        const std::size_t changes = 1 + rng() % 4;
        for (std::size_t k = 0; k < changes; ++k) {
            std::string id = "r" + std::to_string(rng() % (kRooms + 3));  // a few rooms come and go
            const auto roll = rng() % 6;
            if (roll == 0) version.erase(id);
            else version[id] = static_cast<int>(rng() % 8);
            pool.item(id);  // the room object, whether listed or not
            touched.push_back(pool.rooms[id].get());
        }
        std::sort(touched.begin(), touched.end());
        auto next = page();
        auto diffs = mx::room_list_diff_touched(current, next, touched);
        ASSERT_TRUE(diffs) << "round " << round;
        const auto full = mx::room_list_diff(current, next);
        std::size_t edits = 0;
        for (const auto& d : *diffs) {
            if (d.op != mx::VectorDiff<RoomListItem>::Op::Set) ++edits;
            if (d.op == mx::VectorDiff<RoomListItem>::Op::Remove && d.index < current.size() &&
                !std::binary_search(touched.begin(), touched.end(), current[d.index].room.get()))
                ASSERT_TRUE(std::none_of(next.begin(), next.end(),
                                         [&](const RoomListItem& i) { return i.room == current[d.index].room; }))
                    << "an untouched room moved, round " << round;
            ASSERT_TRUE(mx::apply_diff(current, d)) << "round " << round;
        }
        ASSERT_EQ(current, next) << "round " << round;
        std::size_t full_edits = 0;
        for (const auto& d : full)
            if (d.op != mx::VectorDiff<RoomListItem>::Op::Set) ++full_edits;
        EXPECT_LE(edits, full_edits + 2 * changes) << "round " << round;
    }
    // Lists of another shape (an untouched room changed) are left to the full diff.
    auto from = pool.list("a b c");
    auto to = pool.list("a b1 c");
    EXPECT_FALSE(mx::room_list_diff_touched(from, to, {}));
}

// A room object replaced under the same id (forgotten, then joined again) is the same entry.
TEST(RoomListDiff, ReplacedRoomObjectIsTheSameEntry) {
    Pool pool;
    auto from = pool.list("a b c");
    auto to = from;
    mx::RoomData d;
    d.room_id = "b";
    auto info = std::make_shared<mx::RoomInfo>();
    info->room_id = "b";
    to[1] = RoomListItem{std::make_shared<mx::Room>(std::weak_ptr<mx::Client>{}, d), info};
    auto diffs = mx::room_list_diff(from, to);
    EXPECT_EQ(ops(diffs), "S1");
    for (const auto& d : diffs) ASSERT_TRUE(mx::apply_diff(from, d));
    EXPECT_EQ(from, to);
}

// A sync changes a few rooms and the list moves only those; after every sync it equals a list
// built afresh over every room, with a filter that reads other rooms (replacements) now and then.
TEST(RoomListController, FollowsRandomSyncsLikeAListBuiltAfresh) {
    mx::ClientBuilder b;
    b.homeserver_url(QUrl("http://127.0.0.1:9"));  // nothing listens: processing needs no server
    auto built = QCoro::waitFor(b.build());
    ASSERT_TRUE(built);
    const auto& client = *built;
    mx::Session session{*mx::UserId::parse("@me:t.org"), *mx::DeviceId::parse("DEV"), mx::SecretString("t"),
                        std::nullopt};
    ASSERT_TRUE(QCoro::waitFor(client->restore_session(session)));
    mx::RoomList list(client);
    mx::RoomFilter filter = [](const mx::RoomInfo& room, const mx::RoomLookup& rooms) {
        if (room.state == mx::RoomState::Left) return false;
        auto successor = room.successor ? rooms.info(*room.successor) : nullptr;
        return !successor || successor->state != mx::RoomState::Joined;
    };
    auto live = list.entries_with_dynamic_adapters(12);
    live.controller->set_filter(filter);

    std::mt19937 rng(11);
    long n = 0;
    auto event = [&](const std::string& type, json content, std::optional<std::string> key) {
        json e = {{"type", type},
                  {"sender", "@bob:t.org"},
                  {"content", std::move(content)},
                  {"origin_server_ts", 1000 + static_cast<long>(rng() % 50)},
                  {"event_id", "$e" + std::to_string(++n)}};
        if (key) e["state_key"] = *key;
        return e;
    };
    auto room_id = [](unsigned r) { return "!r" + std::to_string(r) + ":t.org"; };
    for (int round = 0; round < 200; ++round) {
        json join = json::object(), leave = json::object();
        for (unsigned k = 0, touched = 1 + rng() % 4; k < touched; ++k) {
            const unsigned r = rng() % 30;
            json timeline = json::array();
            timeline.push_back(event("m.room.message", {{"msgtype", "m.text"}, {"body", "hi"}}, std::nullopt));
            if (rng() % 3 == 0)
                timeline.push_back(event("m.room.name", {{"name", "N" + std::to_string(rng() % 5)}}, ""));
            // Replacements come and go, so both the whole and the partial refresh run.
            if (rng() % 15 == 0)
                timeline.push_back(event("m.room.tombstone",
                                         rng() % 2 ? json{{"replacement_room", room_id(rng() % 30)}} : json::object(),
                                         ""));
            json section = {{"timeline", {{"events", std::move(timeline)}}}};
            if (rng() % 10 == 0) leave[room_id(r)] = std::move(section);
            else join[room_id(r)] = std::move(section);
        }
        json response = {{"next_batch", "s" + std::to_string(round)}, {"rooms", {{"join", join}, {"leave", leave}}}};
        ASSERT_TRUE(QCoro::waitFor(client->process_sync_response(response))) << "round " << round;
        if (round % 50 == 49) live.controller->add_one_page();

        auto fresh = list.entries_with_dynamic_adapters(12);
        fresh.controller->set_filter(filter);
        for (int p = 0; p < (round + 1) / 50; ++p) fresh.controller->add_one_page();
        std::vector<std::string> got, want;
        for (const auto& item : live.controller->items()) got.push_back(item.room->room_id());
        for (const auto& item : fresh.controller->items()) want.push_back(item.room->room_id());
        ASSERT_EQ(got, want) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(live.controller->items()[i].info, fresh.controller->items()[i].info) << "round " << round;
    }
    QCoro::waitFor(client->shutdown());
}

}  // namespace
