// The rights the room view works out itself, from the power levels of a real room on
// tools/homeserver: whether a profile opened from it offers kick and ban.
#include <gtest/gtest.h>

#include <map>

#include "room_server_fixture.h"

using kivo::ui::room::RoomViewEvent;
using namespace room_server_test;

namespace {

// Bob made the room; alice (our client) and three others are in it.
json seed() {
    json users = json::array();
    for (const char* name : {"alice", "bob", "carol", "dave", "erin"})
        users.push_back({{"localpart", name}, {"password", std::string(name) == "alice" ? kPassword : "secret"}});
    return {{"users", users},
            {"rooms", {{{"name", "Совет"}, {"creator", "bob"}, {"members", {"alice", "carol", "dave", "erin"}}}}}};
}

class RoomViewRightsTest : public RoomServerTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start_server(seed(), "secret"));
        room_ = rooms_.at("Совет");
        ASSERT_NO_FATAL_FAILURE(sign_in());
        auto room = entry("Совет");
        room.member_count = 5;
        view_ = std::make_unique<RoomView>(owner_.handle(), session_, room, prefs_.get());
        QObject::connect(view_.get(), &RoomView::viewEvent, [this](const RoomViewEvent& e) { events_.push_back(e); });
        QObject::connect(view_.get(), &RoomView::membersChanged, [this] { loading_ = false; });
        ASSERT_TRUE(wait_until([&] { return view_->open_state() != RoomView::OpenState::Opening; }, kServerWaitMs));
        ASSERT_EQ(view_->open_state(), RoomView::OpenState::Open) << view_->notice().toStdString();
    }

    std::string id(const std::string& name) const { return server_->user_id(name); }
    // Bob gives out the levels; the room view's member list is loaded again until it has them.
    void set_levels(const std::map<std::string, int>& levels) {
        const std::string path = "/_matrix/client/v3/rooms/" + encode_segment(room_) + "/state/m.room.power_levels/";
        json content = server_->request("GET", path, nullptr, bob_.access_token).body;
        for (const auto& [name, level] : levels) content["users"][id(name)] = level;
        ASSERT_EQ(server_->request("PUT", path, content, bob_.access_token).status, 200);
        const auto rank = [](int level) { return level >= 100 ? 1 : level >= 50 ? 2 : 3; };
        ASSERT_TRUE(wait_until(
            [&] {
                int matching = 0;
                for (const auto& m : view_->members())
                    if (const auto it = levels.find(m.user_id.substr(1, m.user_id.find(':') - 1));
                        it != levels.end() && m.rank == rank(it->second))
                        ++matching;
                if (matching == static_cast<int>(levels.size())) return true;
                if (!loading_) {
                    loading_ = true;
                    view_->load_members();
                }
                return false;
            },
            kServerWaitMs));
    }
    // What the room view asks for when the person's name is clicked.
    RoomViewEvent profile(const std::string& name) {
        events_.clear();
        view_->emit_details_event(QString::fromStdString(id(name)), QString::fromStdString(name), {});
        EXPECT_EQ(events_.size(), 1u) << name;
        return events_.empty() ? RoomViewEvent{RoomViewEvent::Kind::OpenProfile, {}, {}, {}, {}} : events_.back();
    }

    std::string room_;
    std::vector<RoomViewEvent> events_;
    bool loading_ = false;
};

}  // namespace

// Kick and ban are offered only on a profile whose rank is below the own one: never on a higher
// or an equal rank, nor on the own profile. Bob made the room and keeps 100.
TEST_F(RoomViewRightsTest, KickAndBanOnlyOnAProfileBelowTheOwnRank) {
    struct Case {
        int own;
        const char* target;
        bool can_moderate;
    };
    // carol 50, dave 0, erin 100 throughout.
    const Case cases[] = {
        {50, "bob", false},   {50, "erin", false},   {50, "carol", false}, {50, "dave", true},
        {50, "alice", false}, {100, "bob", false},   {100, "erin", false}, {100, "carol", true},
        {100, "dave", true},  {100, "alice", false}, {0, "carol", false},  {0, "dave", false},
    };
    int own = -1;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.own) + " opens " + c.target);
        if (c.own != own) {
            own = c.own;
            set_levels({{"alice", own}, {"carol", 50}, {"dave", 0}, {"erin", 100}});
            ASSERT_FALSE(HasFatalFailure());
        }
        const RoomViewEvent e = profile(c.target);
        EXPECT_EQ(e.kind, RoomViewEvent::Kind::OpenProfile);
        EXPECT_EQ(e.user_id, id(c.target));
        EXPECT_TRUE(e.rank.has_value());
        EXPECT_EQ(e.can_moderate, c.can_moderate);
    }
}
