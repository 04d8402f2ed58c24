// A sealed store written by an earlier build must keep opening: fixtures/state.sqlite3 was sealed
// with the passphrase "fixture passphrase" and bound to @ann:example.org / ANNDEV.
#include <QTemporaryDir>

#include <filesystem>

#include <gtest/gtest.h>

#include "matrix/core/error.h"
#include "matrix/store/state_store.h"

namespace {

namespace fs = std::filesystem;
using mx::store::StateStore;

constexpr const char* kRoom = "!room:example.org";

class StoreFormat : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder());
        fs::copy_file(fs::path(KIVO_SOURCE_DIR) / "tests/matrix/fixtures/state.sqlite3",
                      folder() / StateStore::kFileName);
    }
    fs::path folder() const { return fs::path(dir_.path().toStdString()) / "store"; }
    QTemporaryDir dir_;
};

TEST_F(StoreFormat, SealedStoreWrittenEarlierOpensAndKeepsGrowing) {
    {
        auto store = StateStore::open(folder(), "fixture passphrase");
        ASSERT_TRUE(store) << store.error().display();
        auto loaded = (*store)->load();
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->sync_token, "s72_9");
        EXPECT_EQ(loaded->filter_id, "5");
        EXPECT_EQ(loaded->account_data.at("m.direct")["content"]["@bob:example.org"][0], kRoom);
        ASSERT_EQ(loaded->rooms.size(), 1u);
        EXPECT_EQ(loaded->rooms[0].room_id, kRoom);
        EXPECT_EQ(loaded->rooms[0].record["name"], "Планы");
        ASSERT_EQ(loaded->rooms[0].state.size(), 1u);
        EXPECT_EQ(loaded->rooms[0].state[0]["content"]["name"], "Планы");
        // Identifier lookups go through the keyed hashes written then.
        EXPECT_TRUE((*store)->bind_session({"@ann:example.org", "ANNDEV"}));
        EXPECT_FALSE((*store)->bind_session({"@ann:example.org", "OTHER"}));

        mx::store::StateChanges more;
        more.sync_token = "s73_1";
        more.state.push_back({kRoom, "m.room.topic", "", {{"type", "m.room.topic"}, {"content", {{"topic", "т"}}}}});
        ASSERT_TRUE((*store)->apply(more));
    }
    auto store = StateStore::open(folder(), "fixture passphrase");
    ASSERT_TRUE(store) << store.error().display();
    auto loaded = (*store)->load();
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->sync_token, "s73_1");
    ASSERT_EQ(loaded->rooms.size(), 1u);
    EXPECT_EQ(loaded->rooms[0].state.size(), 2u);
}

TEST_F(StoreFormat, WrongPassphraseStillRefused) {
    auto store = StateStore::open(folder(), "another passphrase");
    ASSERT_FALSE(store);
    EXPECT_EQ(mx::kind_of(store.error()), mx::ErrorKind::Store);
    EXPECT_EQ(store.error().cause(), "wrong store passphrase");
}

}  // namespace
