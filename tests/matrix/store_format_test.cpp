// A sealed store written by an earlier build must keep opening: fixtures/state.sqlite3 was sealed
// with the passphrase "fixture passphrase" and bound to @ann:example.org / ANNDEV.
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/sqlite.h"
#include "matrix/core/error.h"
#include "matrix/store/state_store.h"
#include "matrix/store/store_key.h"

namespace {

namespace fs = std::filesystem;
using mx::store::StateStore;
using mx::store::StoreKeyDerivation;

// The one room the fixture holds. The row added later names it too, so the room count stays 1
// across both loads.
constexpr const char* kRoom = "!room:example.org";

class StoreFormat : public ::testing::Test {
protected:
    // Gives each test its own copy of the fixture, since opening and applying may write to it. The
    // folder has to exist first, because copy_file creates no parent directories.
    void SetUp() override {
        fs::create_directories(folder());
        fs::copy_file(fs::path(KIVO_SOURCE_DIR) / "tests/matrix/fixtures/state.sqlite3",
                      folder() / StateStore::kFileName);
    }
    fs::path folder() const { return fs::path(dir_.path().toStdString()) / "store"; }
    // Deletes the folder when the test object is destroyed, which is after the stores local to a
    // test body have closed.
    QTemporaryDir dir_;
};

TEST_F(StoreFormat, SealedStoreWrittenEarlierOpensAndKeepsGrowing) {
    {
        // This store lives in an inner scope so that it is closed before the second open, which
        // then has to read everything back from disk.
        auto store = StateStore::open(folder(), "fixture passphrase");
        ASSERT_TRUE(store) << store.error().display();
        auto loaded = (*store)->load();
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->sync_token, "s72_9");
        EXPECT_EQ(loaded->filter_id, "5");
        EXPECT_EQ(loaded->account_data.at("m.direct")["content"]["@bob:example.org"][0], kRoom);
        // Asserted rather than expected, because the lines below index element 0.
        ASSERT_EQ(loaded->rooms.size(), 1u);
        EXPECT_EQ(loaded->rooms[0].room_id, kRoom);
        EXPECT_EQ(loaded->rooms[0].record["name"], "Планы");
        ASSERT_EQ(loaded->rooms[0].state.size(), 1u);
        EXPECT_EQ(loaded->rooms[0].state[0]["content"]["name"], "Планы");
        // Identifier lookups go through the keyed hashes written then.
        EXPECT_TRUE((*store)->bind_session({"@ann:example.org", "ANNDEV"}));
        // The user alone is not enough: the same user with another device is refused.
        EXPECT_FALSE((*store)->bind_session({"@ann:example.org", "OTHER"}));

        mx::store::StateChanges more;
        more.sync_token = "s73_1";
        // No state row already held has this type and key, so the row is added beside the room's
        // name and the count goes from 1 to 2.
        more.state.push_back({kRoom, "m.room.topic", "",
                              nlohmann::ordered_json{{"type", "m.room.topic"}, {"content", {{"topic", "т"}}}}});
        ASSERT_TRUE((*store)->apply(more));
    }
    // Rows sealed by the earlier build and the row sealed just now must both open under the same
    // passphrase.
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
    // The exact cause is checked because the kind Store alone would also match other store
    // failures.
    EXPECT_EQ(store.error().cause(), "wrong store passphrase");
}

// A key derived ahead for the file changes no outcome of its open: each file opens, or fails with
// the same text, as when the open derives the key itself.
TEST_F(StoreFormat, AKeyDerivedAheadOpensWhatTheOpenWouldAndNothingElse) {
    struct Case {
        const char* name;
        const char* ahead;  // the passphrase the derivation started with
        // The passphrase given to the open. It alone decides the outcome, whatever `ahead` holds.
        const char* open;
        const char* file;  // "fixture", "none" (a new store) or "garbage"
    };
    const Case cases[] = {
        {"the right key", "fixture passphrase", "fixture passphrase", "fixture"},
        {"ahead with another key", "another passphrase", "fixture passphrase", "fixture"},
        {"opened with another key", "fixture passphrase", "another passphrase", "fixture"},
        {"a new store", "fixture passphrase", "fixture passphrase", "none"},
        {"not a database", "fixture passphrase", "fixture passphrase", "garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs one case and sums it up as text, so that two runs can be compared whole, error
        // wording included.
        auto outcome = [&](bool ahead) {
            // Each run has its own folder, such as "a new store" and "a new store-ahead", so
            // neither meets the other's file. The copy made by SetUp is not used here.
            const auto folder = fs::path(dir_.path().toStdString()) / (std::string(c.name) + (ahead ? "-ahead" : ""));
            fs::create_directories(folder);
            const auto file = folder / StateStore::kFileName;
            // Compared as string_view, since == on two char pointers would compare addresses.
            if (std::string_view(c.file) == "fixture")
                fs::copy_file(fs::path(KIVO_SOURCE_DIR) / "tests/matrix/fixtures/state.sqlite3", file);
            // 4096 bytes of 'x' lack the header of an SQLite file. The temporary stream closes at
            // the end of the statement, so the bytes are written before the open.
            if (std::string_view(c.file) == "garbage") std::ofstream(file) << std::string(4096, 'x');
            std::shared_ptr<StoreKeyDerivation> derivation;
            // Started before the open so that the open can find it. For a new store the file does
            // not exist yet at this point.
            if (ahead) derivation = StoreKeyDerivation::start(file, c.ahead);
            auto store = StateStore::open(folder, c.open);
            // The open finds the derivation by its file name, as SQLite gives it.
            if (derivation) EXPECT_EQ(StoreKeyDerivation::find(file), derivation);
            if (!store) return "failed: " + store.error().display();
            auto loaded = (*store)->load();
            if (!loaded) return "unreadable: " + loaded.error().display();
            return "opened with " + std::to_string(loaded->rooms.size()) + " rooms";
        };
        // The run without a derivation is the reference. With the fixture and its right passphrase
        // it gives "opened with 1 rooms".
        const auto itself = outcome(false);
        EXPECT_EQ(outcome(true), itself);
    }
}

// The derived key is handed out once, and only for the passphrase and salt it came from.
TEST_F(StoreFormat, AKeyDerivedAheadIsTakenOnceForItsOwnPassphraseAndSalt) {
    const auto file = folder() / StateStore::kFileName;
    std::string salt;
    {
        // The salt is read straight from the meta table, and copied because it is needed after the
        // statement and connection are gone.
        auto db = kivo::sql::Connection::open(file.string());
        ASSERT_TRUE(db);
        auto st = db->prepare("SELECT value FROM meta WHERE key = 'salt'");
        // A failed step and a missing row both end the test here.
        ASSERT_TRUE(st && st->step().value_or(false));
        const auto blob = st->column_blob(0);
        salt.assign(blob.begin(), blob.end());
    }
    // The expected key, computed apart from StoreKeyDerivation with the same salt and iteration
    // count.
    const auto right = kivo::crypto::pbkdf2_sha256("fixture passphrase", kivo::crypto::as_bytes(salt),
                                                   mx::store::StoreCipher::kPbkdf2Iterations);
    std::string other_salt = salt;
    // Flips the lowest bit of the first byte, for instance 0x41 to 0x40, so the salts differ in
    // content but not in length.
    other_salt[0] = static_cast<char>(other_salt[0] ^ 1);
    struct Case {
        const char* name;
        const char* passphrase;
        const std::string* salt;
        bool fits;
    };
    // The wrong passphrase differs only in its last letter, so a comparison of length or prefix
    // would not catch it.
    const Case cases[] = {{"its own", "fixture passphrase", &salt, true},
                          {"another passphrase", "fixture passphrasf", &salt, false},
                          {"another salt", "fixture passphrase", &other_salt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Started afresh for each case, because a take uses the derivation up.
        auto derivation = StoreKeyDerivation::start(file, "fixture passphrase");
        auto key = derivation->take(c.passphrase, kivo::crypto::as_bytes(*c.salt));
        ASSERT_EQ(key.has_value(), c.fits);
        if (key) EXPECT_EQ(*key, right);
        // Even the right passphrase and salt get nothing now. In the two cases that do not fit,
        // this shows that a refused take also uses up the key.
        EXPECT_FALSE(derivation->take("fixture passphrase", kivo::crypto::as_bytes(salt)));
    }
}

}  // namespace
