#include <random>

#include <gtest/gtest.h>

#include "matrix/client/room_list_service.h"

namespace {

using mx::RoomListItem;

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

}  // namespace
