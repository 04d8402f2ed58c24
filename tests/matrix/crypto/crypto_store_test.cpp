// The crypto records in the sealed state store: round trip across a reopen, nothing readable on
// disk, rows bound to their place.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "matrix/core/error.h"
#include "matrix/store/crypto_store.h"
#include "matrix/store/store_cipher.h"
#include "support/temp_dir.h"

namespace {

using mx::SecretString;
using mx::store::CryptoRecord;
using mx::store::CryptoStore;
using mx::store::StateStore;

// Both opens in a test use this one passphrase, so a record that fails to load does so for reasons
// other than the key.
constexpr const char* kPass = "store passphrase";

// Reads in binary so the bytes stay as they are on disk. A file that can't be opened gives an
// empty string, which suits the -wal file: SQLite may remove it on close.
std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(CryptoStore, RecordsSurviveReopenSealed) {
    TempDir dir;
    {
        // The inner block destroys both stores before the raw files are read and the folder is
        // opened again.
        auto state = StateStore::open(dir.path(), kPass);
        ASSERT_TRUE(state);
        auto crypto = CryptoStore::attach(**state);
        ASSERT_TRUE(crypto) << crypto.error().display();
        std::vector<CryptoRecord> recs{{"olm", "session-A", SecretString("pickle of the secret session")},
                                       {"olm", "session-B", SecretString("second")},
                                       {"account", "account", SecretString("{\"pickle\":\"xyz\"}")}};
        ASSERT_TRUE((*crypto)->apply(recs));
        // A record without a value deletes its row, so only session-A and the account are left.
        std::vector<CryptoRecord> del{{"olm", "session-B", std::nullopt}};
        ASSERT_TRUE((*crypto)->apply(del));
    }
    // With write-ahead logging, recent rows may sit in the -wal file and not yet in the main one,
    // so both are searched.
    for (const char* name : {"state.sqlite3", "state.sqlite3-wal"}) {
        auto raw = file_bytes(dir.path() / name);
        EXPECT_EQ(raw.find("secret session"), std::string::npos) << name;
        // Record ids must be unreadable too, not just the values.
        EXPECT_EQ(raw.find("session-A"), std::string::npos) << name;
    }
    auto state = StateStore::open(dir.path(), kPass);
    ASSERT_TRUE(state);
    auto crypto = CryptoStore::attach(**state);
    ASSERT_TRUE(crypto);
    auto all = (*crypto)->load_all();
    ASSERT_TRUE(all);
    // The map makes the comparison independent of row order. Comparing it whole also shows that
    // session-B is gone.
    std::map<std::string, std::string> got;
    for (auto& r : *all) got[r.kind + "/" + r.id] = std::string(r.value->view());
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"account/account", "{\"pickle\":\"xyz\"}"},
                                                       {"olm/session-A", "pickle of the secret session"}}));
    auto one = (*crypto)->get("olm", "session-A");
    // The outer result tells whether the read worked, the inner optional whether the record
    // exists.
    ASSERT_TRUE(one && *one);
    EXPECT_EQ((*one)->view(), "pickle of the secret session");
    EXPECT_FALSE(*(*crypto)->get("olm", "session-B"));
}

TEST(CryptoStore, RecordMovedToAnotherKindFailsToOpen) {
    TempDir dir;
    auto state = StateStore::open(dir.path(), kPass);
    auto crypto = CryptoStore::attach(**state);
    std::vector<CryptoRecord> recs{{"megolm_in", "s1", SecretString("room key")}};
    ASSERT_TRUE((*crypto)->apply(recs));
    // Changes only the kind column and leaves the sealed value as it was. The WHERE clause can
    // match because kind is stored in plain text.
    ASSERT_TRUE((*state)->database().exec("UPDATE crypto_items SET kind = 'olm' WHERE kind = 'megolm_in'"));
    auto all = (*crypto)->load_all();
    // One row that fails to open fails the whole load; it is not skipped.
    EXPECT_FALSE(all);
}

TEST(CryptoStore, NewerVersionIsRefused) {
    TempDir dir;
    {
        auto state = StateStore::open(dir.path(), kPass);
        auto crypto = CryptoStore::attach(**state);
        // The version is an ordinary record, so the test can write 7 through apply; the next
        // attach reads it and refuses with a Store error.
        std::vector<CryptoRecord> recs{{"schema", "version", SecretString("7")}};
        ASSERT_TRUE((*crypto)->apply(recs));
    }
    auto state = StateStore::open(dir.path(), kPass);
    auto crypto = CryptoStore::attach(**state);
    ASSERT_FALSE(crypto);
    EXPECT_EQ(mx::kind_of(crypto.error()), mx::ErrorKind::Store);
}

}  // namespace
