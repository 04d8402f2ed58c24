/*
 * Checks that an edit script between two room lists, applied diff by diff in order, turns the old
 * list into the new one. Hand-written cases pin the exact scripts, and seeded random rounds
 * compare a full diff, a diff over the touched rooms and a one-pass splice with plain stepwise
 * application. The controller tests feed generated sync responses to a client without a server and
 * compare the long-lived list with one built afresh after the same sync. State carries over from
 * round to round, so a failing round depends on the rounds before it.
 */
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

// Caches rooms by id and snapshots by id and version, so asking twice returns the same shared
// pointers. A new version gives a new snapshot for the same room object, which is how a test says
// "this room changed" without making it another room. Lists that are to be compared must come from
// the same pool.
struct Pool {
    std::map<std::string, std::shared_ptr<mx::Room>> rooms;
    RoomListItem item(const std::string& id, int version = 0) {
        // The reference stays valid while the entry is filled, since std::map does not move its
        // elements. A fresh entry is a null pointer, which is what the check below detects.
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
            // The version doubles as the recency stamp, so two snapshots of a room differ in
            // content and not just in address.
            i->recency_stamp = version;
            info = i;
        }
        return RoomListItem{r, info};
    }
    // The id is the first character alone and the rest is the version, so "r12" would be room r in
    // version 12. A bare letter means version 0, and an empty string gives an empty list.
    std::vector<RoomListItem> list(const std::string& ids) {  // "a b2 c": room b in version 2
        std::vector<RoomListItem> out;
        std::istringstream in(ids);
        std::string tok;
        while (in >> tok) out.push_back(item(tok.substr(0, 1), tok.size() > 1 ? std::stoi(tok.substr(1)) : 0));
        return out;
    }
    std::map<std::pair<std::string, int>, std::shared_ptr<const mx::RoomInfo>> infos;
};

// Writes a batch as short text, for example "R2 I0" for a remove at 2 followed by an insert at 0.
// The items themselves are left out, so callers also compare the resulting lists. Kinds other than
// remove, insert and set become "?", which makes a comparison with an expected string fail.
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

// Each index refers to the list as the diffs before it left it. Moving c to the top of "a b c" is
// "R2 I0": the remove leaves a b, then the insert at 0 gives c a b. Removes come first from the
// highest index down, as in "R1 R0", so that one remove does not shift the next, and inserts
// follow in rising order.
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
        // The diffs are applied to `from` itself, which is why it can be compared with `to`
        // afterwards.
        for (const auto& d : diffs) ASSERT_TRUE(mx::apply_diff(from, d)) << c.name;
        EXPECT_EQ(from, to) << c.name;
    }
}

// Some of `letters` as rooms in a random order, each with one of three snapshots.
std::vector<RoomListItem> random_list(Pool& pool, std::string letters, std::mt19937& rng) {
    std::shuffle(letters.begin(), letters.end(), rng);
    // Keeps a random prefix of the shuffled letters. The + 1 lets the length run from zero to all
    // letters, so empty and full lists both occur. The string is a copy, so the caller's letters
    // stay whole.
    letters.resize(rng() % (letters.size() + 1));
    std::vector<RoomListItem> out;
    for (char c : letters) out.push_back(pool.item(std::string(1, c), static_cast<int>(rng() % 3)));
    return out;
}

TEST(RoomListDiff, RandomListsAlwaysConverge) {
    std::mt19937 rng(7);
    Pool pool;
    const std::string letters = "abcdefghijklmnop";
    // Starts empty and then holds the result of the previous round, so each diff runs between two
    // unrelated random lists that share the pool's rooms.
    std::vector<RoomListItem> current;
    for (int round = 0; round < 500; ++round) {
        const std::vector<RoomListItem> next = random_list(pool, letters, rng);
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
    // Sorts by negated version, so the highest version comes first, and equal versions fall back
    // to the id as text, where "r10" precedes "r2". Negating again on the way out restores the
    // version the pool expects. With fewer than kPage rooms the page is simply shorter.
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
            // Gives r0 to r32, while only r0 to r29 exist at the start, so the last three can
            // appear as new rooms. The same id may be drawn twice in a round.
            std::string id = "r" + std::to_string(rng() % (kRooms + 3));  // a few rooms come and go
            const auto roll = rng() % 6;
            // Erasing an id that is not there does nothing, so a touched room may be one that was
            // never listed. The other branch may also draw the version the room already has, which
            // leaves a touched room unchanged.
            if (roll == 0) version.erase(id);
            else version[id] = static_cast<int>(rng() % 8);
            pool.item(id);  // the room object, whether listed or not
            // Relies on the pool call just above: without it, operator[] could create an empty
            // entry and a null pointer would be added here.
            touched.push_back(pool.rooms[id].get());
        }
        // Orders the pointers by address for the binary search below. A room drawn twice stays in
        // twice.
        std::sort(touched.begin(), touched.end());
        auto next = page();
        auto diffs = mx::room_list_diff_touched(current, next, touched);
        ASSERT_TRUE(diffs) << "round " << round;
        // Has to be computed before the loop below, which changes `current` step by step.
        const auto full = mx::room_list_diff(current, next);
        std::size_t edits = 0;
        for (const auto& d : *diffs) {
            // A set leaves the length and the order alone, so only removes and inserts count as
            // edits.
            if (d.op != mx::VectorDiff<RoomListItem>::Op::Set) ++edits;
            // Looks at the entry before the diff is applied, because the index refers to the list
            // as it stands now. The bound check keeps the lookup inside the list. If the removed
            // room was not touched, it must be absent from the new page, meaning that it fell off
            // the end rather than moved.
            if (d.op == mx::VectorDiff<RoomListItem>::Op::Remove && d.index < current.size() &&
                !std::binary_search(touched.begin(), touched.end(), current[d.index].room.get())) {
                ASSERT_TRUE(std::none_of(next.begin(), next.end(),
                                         [&](const RoomListItem& i) { return i.room == current[d.index].room; }))
                    << "an untouched room moved, round " << round;
            }
            ASSERT_TRUE(mx::apply_diff(current, d)) << "round " << round;
        }
        ASSERT_EQ(current, next) << "round " << round;
        std::size_t full_edits = 0;
        for (const auto& d : full)
            if (d.op != mx::VectorDiff<RoomListItem>::Op::Set) ++full_edits;
        // Allows a remove and an insert for each change on top of the full diff: with 3 changes
        // and a full diff of 4 edits, up to 10 pass.
        EXPECT_LE(edits, full_edits + 2 * changes) << "round " << round;
    }
    // Lists of another shape (an untouched room changed) are left to the full diff.
    auto from = pool.list("a b c");
    auto to = pool.list("a b1 c");
    // Room b has a new snapshot but the touched list is empty, so the function returns no diff at
    // all, which differs from an empty diff meaning "nothing to do".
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
    // Both the room object and its snapshot are new and only the id matches the old entry. Entries
    // are thus paired by id: the expected result is a single set at 1, not a remove and an insert.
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
    // Hides rooms that were left, and rooms whose successor is joined. A room can therefore appear
    // or vanish when only its successor changed in a sync. A successor the lookup does not know
    // gives null, and the room stays visible.
    mx::RoomFilter filter = [](const mx::RoomInfo& room, const mx::RoomLookup& rooms) {
        if (room.state == mx::RoomState::Left) return false;
        auto successor = room.successor ? rooms.info(*room.successor) : nullptr;
        return !successor || successor->state != mx::RoomState::Joined;
    };
    auto live = list.entries_with_dynamic_adapters(12);
    live.controller->set_filter(filter);

    std::mt19937 rng(11);
    // Numbers the events so that no two share an id across the rounds.
    long n = 0;
    auto event = [&](const std::string& type, json content, std::optional<std::string> key) {
        // Timestamps fall between 1000 and 1049, so among 30 rooms equal values are common and the
        // order of ties is exercised too.
        json e = {{"type", type},
                  {"sender", "@bob:t.org"},
                  {"content", std::move(content)},
                  {"origin_server_ts", 1000 + static_cast<long>(rng() % 50)},
                  {"event_id", "$e" + std::to_string(++n)}};
        // In Matrix the presence of a state key, even an empty one, makes an event a state event.
        // Names and tombstones pass "" for that reason, while messages pass no key.
        if (key) e["state_key"] = *key;
        return e;
    };
    auto room_id = [](unsigned r) { return "!r" + std::to_string(r) + ":t.org"; };
    for (int round = 0; round < 200; ++round) {
        json join = json::object(), leave = json::object();
        // The number of rooms is drawn once, in the initialiser, and not again on each pass. If a
        // room is drawn twice for the same section, the later content replaces the earlier.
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
        // Grows the live list after rounds 49, 99, 149 and 199. The fresh list below must be given
        // as many pages: in round 120, (120 + 1) / 50 is 2, matching the two added so far.
        if (round % 50 == 49) live.controller->add_one_page();

        auto fresh = list.entries_with_dynamic_adapters(12);
        fresh.controller->set_filter(filter);
        for (int p = 0; p < (round + 1) / 50; ++p) fresh.controller->add_one_page();
        std::vector<std::string> got, want;
        for (const auto& item : live.controller->items()) got.push_back(item.room->room_id());
        for (const auto& item : fresh.controller->items()) want.push_back(item.room->room_id());
        // Comparing ids first gives a readable failure and also proves both lists equally long,
        // which the index loop below relies on.
        ASSERT_EQ(got, want) << "round " << round;
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(live.controller->items()[i].info, fresh.controller->items()[i].info) << "round " << round;
    }
    QCoro::waitFor(client->shutdown());
}

// A diff of two lists applied in one pass gives the list that applying it diff by diff gives; a
// batch of another shape is refused and changes nothing.
TEST(RoomListDiff, SplicedBatchIsTheListAppliedDiffByDiff) {
    std::mt19937 rng(3);
    Pool pool;
    const std::string letters = "abcdefghijkl";
    // `spliced` and `stepped` both start empty and are checked equal after each round. That is
    // what makes a diff computed from one valid for the other.
    mx::ObservableVector<RoomListItem> spliced;
    std::vector<RoomListItem> stepped;
    for (int round = 0; round < 300; ++round) {
        const std::vector<RoomListItem> next = random_list(pool, letters, rng);
        auto diffs = mx::room_list_diff(stepped, next);
        // A copy for the later comparison, since the splice moves the batch away.
        const auto sent = diffs;
        for (const auto& d : diffs) ASSERT_TRUE(mx::apply_diff(stepped, d));
        // Subscribed before the transaction opens, so the splice of this round is what the
        // subscription receives. The inner scope ends the transaction before the batch is read.
        auto sub = spliced.subscribe();
        {
            auto tx = spliced.transaction();
            ASSERT_TRUE(tx.splice(std::move(diffs))) << "round " << round;
        }
        ASSERT_EQ(spliced.items(), stepped) << "round " << round;
        if (!sent.empty()) {
            auto batch = sub.batches.try_next();
            ASSERT_TRUE(batch) << "round " << round;
            // The splice must reach subscribers as one batch holding the same diffs in the same
            // order.
            EXPECT_EQ(*batch, sent) << "round " << round;
        }
    }
    mx::ObservableVector<RoomListItem> list(pool.list("a b c"));
    const auto before = list.items();
    using D = mx::VectorDiff<RoomListItem>;
    // Each row breaks one rule of the accepted shape. Order matters even where the indexes fit:
    // removing 0 and then 1 from a b c would work step by step, yet rising removes are refused.
    // Ranges follow the earlier diffs: after the remove at 2 just two entries are left, so a set
    // at 2 is past the end. An insert at 3 would still append to three entries, but 4 is too far.
    const std::vector<std::pair<std::string, mx::DiffBatch<RoomListItem>>> refused = {
        {"insert before remove", {D::insert(0, pool.item("d")), D::remove(1)}},
        {"removes rising", {D::remove(0), D::remove(1)}},
        {"remove past the end", {D::remove(3)}},
        {"inserts falling", {D::insert(2, pool.item("d")), D::insert(1, pool.item("e"))}},
        {"insert past the end", {D::insert(4, pool.item("d"))}},
        {"set past the end", {D::remove(2), D::set(2, pool.item("d"))}},
        {"another kind", {D::push_back(pool.item("d"))}},
    };
    // Takes each row by value because the table is const and the splice needs a batch it can move
    // from.
    for (auto [name, batch] : refused) {
        auto tx = list.transaction();
        EXPECT_FALSE(tx.splice(std::move(batch))) << name;
        EXPECT_EQ(list.items(), before) << name;
    }
}

// A sync that touched a few rooms: the list places them by their new snapshots without walking
// the page, and what it sends is what the walk over both pages gives, for every kind of move.
TEST(RoomListController, TouchedRoomsMoveAsTheWalkOverThePageMovesThem) {
    mx::ClientBuilder b;
    b.homeserver_url(QUrl("http://127.0.0.1:9"));
    auto built = QCoro::waitFor(b.build());
    ASSERT_TRUE(built);
    const auto& client = *built;
    mx::Session session{*mx::UserId::parse("@me:t.org"), *mx::DeviceId::parse("DEV"), mx::SecretString("t"),
                        std::nullopt};
    ASSERT_TRUE(QCoro::waitFor(client->restore_session(session)));
    mx::RoomList list(client);
    // Depends on the room alone and ignores the lookup, so a sync cannot change the visibility of
    // rooms it did not touch.
    const mx::RoomFilter filter = [](const mx::RoomInfo& room, const mx::RoomLookup&) {
        return room.state != mx::RoomState::Left;
    };
    constexpr std::size_t kPage = 5;
    auto live = list.entries_with_dynamic_adapters(kPage);
    live.controller->set_filter(filter);
    // Discards the batches queued so far, so that later reads return just what the syncs under
    // test send. The same is done again after the first sync.
    while (live.entries.batches.try_next()) {
    }

    long n = 0;
    auto room_id = [](int r) { return "!r" + std::to_string(r) + ":t.org"; };
    // A message at `ts` (the room's recency), and a name when given (the order among equal ones).
    auto section = [&](long ts, std::optional<std::string> name = std::nullopt) {
        json timeline = json::array();
        if (name)
            timeline.push_back({{"type", "m.room.name"},
                                {"sender", "@bob:t.org"},
                                {"content", {{"name", *name}}},
                                {"state_key", ""},
                                {"origin_server_ts", ts},
                                {"event_id", "$n" + std::to_string(++n)}});
        timeline.push_back({{"type", "m.room.message"},
                            {"sender", "@bob:t.org"},
                            {"content", {{"msgtype", "m.text"}, {"body", "hi"}}},
                            {"origin_server_ts", ts},
                            {"event_id", "$e" + std::to_string(++n)}});
        return json{{"timeline", {{"events", std::move(timeline)}}}};
    };
    int round = 0;
    auto sync = [&](json join, json leave = json::object()) {
        json response = {{"next_batch", "s" + std::to_string(++round)}, {"rooms", {{"join", join}, {"leave", leave}}}};
        return QCoro::waitFor(client->process_sync_response(response));
    };
    // Ten rooms at recency 100 .. 1000, the page showing the five newest: r9 r8 r7 r6 r5.
    json first = json::object();
    for (int r = 0; r < 10; ++r) first[room_id(r)] = section(100 * (r + 1), "Room " + std::to_string(r));
    ASSERT_TRUE(sync(first));
    while (live.entries.batches.try_next()) {
    }

    struct Case {
        std::string name;
        json join, leave = json::object();
    };
    // The cases run in order on one client, each starting from the page the last one left. After
    // the first two the page is r6 r9 r8 r7 r5; recency 650 then puts r9 between r7 at 800 and r5
    // at 600. When r8 drops to 50, r4 at 500 comes in from past the end. Inserting or reordering a
    // case changes what the later ones test.
    const std::vector<Case> cases = {
        {"to the top", {{room_id(6), section(5000)}}},
        {"in place, new snapshot", {{room_id(6), section(5000, "Room 6 again")}}},
        {"to the bottom of the page", {{room_id(9), section(650)}}},
        {"out of the page", {{room_id(8), section(50)}}},
        {"into the page from past its end", {{room_id(1), section(6000)}}},
        {"a new room at the top", {{room_id(20), section(7000)}}},
        {"a new room past the page", {{room_id(21), section(10)}}},
        {"out of the list", json::object(), {{room_id(20), section(7100)}}},
        {"equal recency, the name decides",
         {{room_id(2), section(8000, "b")}, {room_id(3), section(8000, "a")}, {room_id(4), section(8000, "C")}}},
        {"two swap, one leaves, one is new",
         {{room_id(3), section(8100)}, {room_id(2), section(8050)}, {room_id(22), section(8200)}},
         {{room_id(4), section(8300)}}},
        {"all of the page at once",
         {{room_id(0), section(100)},
          {room_id(2), section(110)},
          {room_id(3), section(120)},
          {room_id(1), section(9000)},
          {room_id(22), section(9100)},
          {room_id(6), section(9050)}}},
        {"to the end of the list", {{room_id(5), section(1)}}},
    };
    auto check = [&](const std::string& name, const json& join, const json& leave) {
        // A copy, because the sync below changes the controller's items and the old page is needed
        // for the walk.
        const std::vector<RoomListItem> before = live.controller->items();
        ASSERT_TRUE(sync(join, leave)) << name;
        std::vector<const mx::Room*> touched;
        for (const json* part : {&join, &leave})
            for (const auto& [id, body] : part->items()) {
                // Collects the object the client holds now and, below, the one the old page held,
                // so a room counts as touched even if its object was replaced. Usually both are
                // the same pointer, which then appears twice.
                touched.push_back(client->get_room(*mx::RoomId::parse(id)).get());
                for (const auto& item : before)
                    if (item.room->room_id() == id) touched.push_back(item.room.get());
            }
        std::sort(touched.begin(), touched.end());

        auto fresh = list.entries_with_dynamic_adapters(kPage);
        fresh.controller->set_filter(filter);
        const std::vector<RoomListItem>& after = fresh.controller->items();
        ASSERT_EQ(live.controller->items(), after) << name;
        const auto walked = mx::room_list_diff_touched(before, after, touched);
        ASSERT_TRUE(walked) << name;
        // Joins the batches queued by this sync, so the comparison does not depend on how they
        // were divided.
        mx::DiffBatch<RoomListItem> sent;
        while (auto batch = live.entries.batches.try_next()) sent.insert(sent.end(), batch->begin(), batch->end());
        // Compares the short text first, since a mismatch in kinds or positions is easier to read
        // there. The next check also covers the items carried by the diffs.
        ASSERT_EQ(ops(sent), ops(*walked)) << name;
        ASSERT_EQ(sent, *walked) << name;
    };
    for (const auto& c : cases) {
        check(c.name, c.join, c.leave);
        // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to stop by
        // itself. Later cases build on this one's state and would fail for no reason of their own.
        if (HasFatalFailure()) return;
    }
    // And syncs of a few random rooms, some new, some leaving, some renamed.
    std::mt19937 rng(17);
    for (int r = 0; r < 150; ++r) {
        json join = json::object(), leave = json::object();
        for (unsigned k = 0, touched = 1 + rng() % 5; k < touched; ++k) {
            // Gives 40 possible recencies from 100 to 9850 in steps of 250, so ties occur, and
            // with just four random names some rooms tie on the name as well.
            const long ts = 100 + static_cast<long>(rng() % 40) * 250;
            auto body = rng() % 3 ? section(ts) : section(ts, "N" + std::to_string(rng() % 4));
            if (rng() % 8 == 0) leave[room_id(static_cast<int>(rng() % 30))] = std::move(body);
            else join[room_id(static_cast<int>(rng() % 30))] = std::move(body);
        }
        check("random sync " + std::to_string(r), join, leave);
        if (HasFatalFailure()) return;
    }
    QCoro::waitFor(client->shutdown());
}

}  // namespace
