// The rights the room view works out itself, from the power levels of a real room on
// tools/homeserver: whether a profile opened from it offers kick and ban.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/runtime.h"
#include "core/view_task.h"
#include "session/login.h"
#include "shell/prefs.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"
#include "ui/room/room_view.h"

using kivo::test::encode_segment;
using kivo::test::TestHomeserver;
using kivo::test::wait_until;
using kivo::ui::room::RoomView;
using kivo::ui::room::RoomViewEvent;
using json = nlohmann::ordered_json;

namespace {

constexpr int kServerWaitMs = 60000;
constexpr const char* kPassword = "alice-secret";

const bool kPrivateKeys = [] {
    static TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("KIVO_KEYRING", "file", 1);
    return true;
}();

// Bob made the room; alice (our client) and three others are in it.
json seed() {
    json users = json::array();
    for (const char* name : {"alice", "bob", "carol", "dave", "erin"})
        users.push_back({{"localpart", name}, {"password", std::string(name) == "alice" ? kPassword : "secret"}});
    return {{"users", users},
            {"rooms", {{{"name", "Совет"}, {"creator", "bob"}, {"members", {"alice", "carol", "dave", "erin"}}}}}};
}

class RoomViewRightsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(dir_.path() / "seed.json") << seed().dump();
        server_ = std::make_unique<TestHomeserver>(
            QStringList{"--seed", QString::fromStdString((dir_.path() / "seed.json").string())});
        ASSERT_TRUE(server_->start()) << server_->error();
        bob_ = server_->login("bob", "secret");
        room_ = server_->request("GET", "/_matrix/client/v3/joined_rooms", nullptr, bob_.access_token)
                    .body["joined_rooms"][0];
        prefs_ = std::make_unique<kivo::prefs::PrefsStore>(dir_.path(), kivo::prefs::Prefs{});
        std::optional<kivo::Result<std::shared_ptr<kivo::session::ActiveSession>>> result;
        QObject holder;
        kivo::view_task(&holder, [&]() -> kivo::ViewCoroutine {
            auto job = [runtime = owner_.handle(), dir = dir_.path(), url = server_->base_url_string()] {
                return kivo::session::login(runtime, dir, url, "alice", mx::SecretString(std::string(kPassword)), "");
            };
            auto task = owner_.handle().spawn(std::move(job));
            result = co_await std::move(task);
        });
        ASSERT_TRUE(wait_until([&] { return result.has_value(); }, kServerWaitMs));
        ASSERT_TRUE(*result) << result->error().display();
        session_ = **result;
        kivo::content::RoomEntry entry;
        entry.room_id = room_;
        entry.name = "Совет";
        entry.member_count = 5;
        view_ = std::make_unique<RoomView>(owner_.handle(), session_, entry, prefs_.get());
        QObject::connect(view_.get(), &RoomView::viewEvent, [this](const RoomViewEvent& e) { events_.push_back(e); });
        QObject::connect(view_.get(), &RoomView::membersChanged, [this] { loading_ = false; });
        ASSERT_TRUE(wait_until([&] { return view_->open_state() != RoomView::OpenState::Opening; }, kServerWaitMs));
        ASSERT_EQ(view_->open_state(), RoomView::OpenState::Open) << view_->notice().toStdString();
    }
    void TearDown() override {
        view_.reset();
        session_.reset();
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

    kivo::RuntimeOwner owner_;
    TempDir dir_;
    std::unique_ptr<TestHomeserver> server_;
    kivo::test::RegisteredUser bob_;
    std::string room_;
    std::unique_ptr<kivo::prefs::PrefsStore> prefs_;
    std::shared_ptr<kivo::session::ActiveSession> session_;
    std::unique_ptr<RoomView> view_;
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
