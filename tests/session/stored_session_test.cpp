/*
 * Exercises saving, reading, renewing and deleting a Matrix login kept in one session file, and
 * clearing out the store folders beside it. The tests build on sample(), changing a field where
 * two logins must differ, while write() and unprotect() bypass the session code to plant raw bytes
 * or look inside a sealed file. Saved files go through platform_protect(), and reading accepts
 * both that sealed form and bare JSON. Tests that write to disk use their own TempDir. The
 * interrupted save test also flips a switch in the file code, which must be off again before
 * another save runs.
 */
#include "session/stored_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "session/stores.h"
#include "support/temp_dir.h"

using namespace kivo::session;
using json = nlohmann::ordered_json;

namespace {

// Baseline login. The parse results are dereferenced unchecked, so the id literals must stay
// valid. Without an argument no refresh token is set, which lets the save test show that the key
// is then left out of the JSON.
StoredSession sample(std::optional<std::string> refresh = std::nullopt) {
    StoredSession s;
    s.homeserver = "https://matrix.example.org";
    s.session.user_id = *mx::UserId::parse("@alice:example.org");
    s.session.device_id = *mx::DeviceId::parse("ABCDEFGHIJ");
    s.session.access_token = mx::SecretString("secret-token");
    if (refresh) s.session.refresh_token = mx::SecretString(*refresh);
    s.store = "store-1700000000000";
    s.passphrase = mx::SecretString(std::string(64, 'a'));
    return s;
}

// Cuts the header off by length without comparing it, so the caller must have checked it first.
// The false argument selects opening rather than sealing. On failure the test is marked failed and
// an empty string comes back.
std::string unprotect(std::string_view file) {
    auto rest = file.substr(kSessionMagic.size());
    auto plain = platform_protect()(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()), false);
    EXPECT_TRUE(plain) << plain.error().display();
    return plain ? std::string(plain->begin(), plain->end()) : std::string();
}

// The temporary stream closes at the end of the statement, so the bytes can be read back on the
// next line. Binary mode keeps newlines as given.
void write(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(StoredSession, SavedFileIsProtectedBehindTheHeaderWithFourKeysInOrder) {
    TempDir dir;
    ASSERT_TRUE(save_stored_session(dir.path(), sample(), platform_protect()));
    auto bytes = kivo::read_file(session_path(dir.path()));
    ASSERT_TRUE(bytes);
    // Spelled out instead of using kSessionMagic, so a change to the constant shows up here.
    ASSERT_TRUE(bytes->starts_with("KIVO-DPAPI1\n"));
    EXPECT_EQ(bytes->find("secret-token"), std::string::npos);
    const std::string text = unprotect(*bytes);
    // Comparing the whole text pins key order and the lack of spacing, and proves that an unset
    // refresh token leaves no key behind.
    EXPECT_EQ(text, R"({"homeserver":"https://matrix.example.org","session":{"user_id":"@alice:example.org",)"
                    R"("device_id":"ABCDEFGHIJ","access_token":"secret-token"},"store":"store-1700000000000",)"
                    R"("passphrase":")" +
                        std::string(64, 'a') + R"("})");
    // The mask drops bits such as set-uid; what remains must be exactly 0600, with nothing for
    // group or others.
    EXPECT_EQ(std::filesystem::status(session_path(dir.path())).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto decoded = decode_session_file(*bytes, platform_protect());
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_FALSE(decoded->plain);
    EXPECT_EQ(decoded->stored.session.access_token.view(), "secret-token");
    EXPECT_FALSE(decoded->stored.session.refresh_token);
    // write_stored_session gives the JSON before sealing, so it can be searched directly.
    EXPECT_EQ(write_stored_session(sample("r1")).view().find(R"("refresh_token":"r1")") != std::string_view::npos,
              true);
}

TEST(StoredSession, ReadingAcceptsWhatTheFormatAllows) {
    struct Case {
        const char* name;
        std::string text;
        std::string store;
        std::optional<std::string> passphrase;
    };
    // The keys stand in a different order from the one the writer uses; reading must not depend on
    // it.
    const std::string session = R"("session":{"device_id":"D","access_token":"t","user_id":"@a:x.org"})";
    // A missing store falls back to "store", and a missing or null passphrase both read as none.
    // Unknown keys are skipped, whatever their value.
    const std::vector<Case> cases = {
        {"no store, no passphrase", "{\"homeserver\":\"https://x.org\"," + session + "}", "store", std::nullopt},
        {"passphrase null", "{\"passphrase\":null,\"homeserver\":\"https://x.org\"," + session + "}", "store",
         std::nullopt},
        {"unknown key and spacing",
         "{ \"extra\": [1, 2],\n \"store\": \"store-5\", \"homeserver\":\"https://x.org\"," + session +
             ",\"passphrase\":\"pp\"}",
         "store-5", "pp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_session_file(c.text, platform_protect());
        ASSERT_TRUE(decoded) << decoded.error().display();
        EXPECT_TRUE(decoded->plain);
        EXPECT_EQ(decoded->stored.store, c.store);
        EXPECT_EQ(decoded->stored.passphrase.has_value(), c.passphrase.has_value());
        if (c.passphrase) {
            EXPECT_EQ(decoded->stored.passphrase->view(), *c.passphrase);
        }
        EXPECT_EQ(decoded->stored.session.user_id.str(), "@a:x.org");
    }
}

TEST(StoredSession, BadFilesGiveTheirContextText) {
    const std::string session = R"("session":{"user_id":"@a:x.org","device_id":"D","access_token":"t"})";
    // The header is intact, so this gets past format detection and fails while opening the sealed
    // part. The space after \x01 ends the escape; a hex digit there would be absorbed into it.
    std::string damaged_protected = std::string(kSessionMagic) + "KVP\x01 not really sealed bytes at all";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected_prefix;
    };
    // The first three cases match neither accepted opening: the full header or a brace as the very
    // first byte. "KIVO-DPAPI1" is 11 bytes and lacks the header's closing newline, and even a
    // leading space is refused. A repeated store key fails although both names are valid alone. In
    // the backslash case, four backslashes in the source become two in the JSON and one in the
    // name.
    const std::vector<Case> cases = {
        {"empty", "", "session.json не расшифровался: неизвестный формат"},
        {"11 bytes", "KIVO-DPAPI1", "session.json не расшифровался: неизвестный формат"},
        {"space before brace", " {}", "session.json не расшифровался: неизвестный формат"},
        {"damaged protected part", damaged_protected, "session.json не расшифровался: "},
        {"no homeserver", "{" + session + "}", "session.json повреждён: "},
        {"store twice", "{\"homeserver\":\"h\",\"store\":\"store\",\"store\":\"store-1\"," + session + "}",
         "session.json повреждён: "},
        {"bad user id", R"({"homeserver":"h","session":{"user_id":"alice","device_id":"D","access_token":"t"}})",
         "session.json повреждён: "},
        {"wrong type", "{\"homeserver\":1," + session + "}", "session.json повреждён: "},
        {"not JSON", "{\"homeserver\":", "session.json повреждён: "},
        // The store name becomes a path: it may not leave the data directory.
        {"store outside", "{\"homeserver\":\"h\",\"store\":\"store-/../../etc\"," + session + "}",
         "session.json повреждён: "},
        {"store not a store", "{\"homeserver\":\"h\",\"store\":\"..\"," + session + "}", "session.json повреждён: "},
        {"store with a slash", "{\"homeserver\":\"h\",\"store\":\"store-x/y\"," + session + "}",
         "session.json повреждён: "},
        {"store with a backslash", "{\"homeserver\":\"h\",\"store\":\"store-x\\\\y\"," + session + "}",
         "session.json повреждён: "},
        {"store named dot", "{\"homeserver\":\"h\",\"store\":\"store-.\"," + session + "}", "session.json повреждён: "},
        {"store not a string", "{\"homeserver\":\"h\",\"store\":7," + session + "}", "session.json повреждён: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_session_file(c.bytes, platform_protect());
        ASSERT_FALSE(decoded);
        const std::string text = decoded.error().display();
        EXPECT_TRUE(text.starts_with(c.expected_prefix)) << text;
        // Either the whole text, or the fixed context followed by the cause.
        if (!c.expected_prefix.ends_with(": ")) {
            EXPECT_EQ(text, c.expected_prefix);
        } else {
            EXPECT_GT(text.size(), c.expected_prefix.size()) << "the cause is missing";
        }
    }
}

TEST(StoredSession, StoreNamesAndPassphrases) {
    // The number is used as given, but a negative one is clamped to zero, so no second dash gets
    // into the name.
    EXPECT_EQ(store_name_at(1700000000123), "store-1700000000123");
    EXPECT_EQ(store_name_at(-5), "store-0");
    EXPECT_TRUE(std::regex_match(new_store_name(), std::regex("store-[0-9]+")));
    const auto a = new_store_passphrase();
    const auto b = new_store_passphrase();
    // 64 lowercase hex digits, which is 32 bytes.
    EXPECT_TRUE(std::regex_match(std::string(a.view()), std::regex("[0-9a-f]{64}")));
    EXPECT_NE(a.view(), b.view());
    std::string hex;
    // Small bytes must keep their leading zero: 0x0f gives "0f", not "f".
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    append_hex(bytes, hex);
    EXPECT_EQ(hex, "000fa0ff");
}

TEST(StoreCleanUp, RemovesOnlyStoreFoldersAndKeepsTheNamedOne) {
    struct Case {
        const char* name;
        std::optional<std::string> keep;
        std::set<std::string> left;
    };
    // With nothing kept, store, store-1 and store-2 all go. "stores" stays because its name only
    // resembles a store's, and "store-notes" because it is a plain file.
    const std::vector<Case> cases = {
        {"nothing kept", std::nullopt, {"prefs.json", "kivo.log", "store-notes", "stores"}},
        {"store-2 kept", "store-2", {"prefs.json", "kivo.log", "store-notes", "stores", "store-2"}},
        {"store kept", "store", {"prefs.json", "kivo.log", "store-notes", "stores", "store"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir elsewhere;
        write(dir.path() / "prefs.json", "{}");
        write(dir.path() / "kivo.log", "");
        write(dir.path() / "store-notes", "a plain file");
        write(elsewhere.path() / "precious", "not ours");
        // The nested file means a folder can only go if its contents are removed with it.
        for (const char* d : {"store", "store-1", "store-2", "stores"}) {
            std::filesystem::create_directories(dir.path() / d / "search");
            write(dir.path() / d / "search" / "index.sqlite", "x");
        }
        // A link named like a store is neither followed nor removed.
        std::filesystem::create_directory_symlink(elsewhere.path(), dir.path() / "store-9");
        delete_old_stores_blocking(dir.path(), c.keep);
        std::set<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.insert(e.path().filename().string());
        std::set<std::string> expected = c.left;
        expected.insert("store-9");
        EXPECT_EQ(left, expected);
        // Would fail if removal had gone through the store-9 link into its target.
        EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "precious"));
    }
    delete_old_stores_blocking("/nonexistent-kivo-dir", std::nullopt);  // quietly nothing
}

TEST(StoredSession, AnInterruptedSaveLeavesTheEarlierLoginWhole) {
    TempDir dir;
    ASSERT_TRUE(save_stored_session(dir.path(), sample(), platform_protect()));
    const auto before = kivo::read_file(session_path(dir.path()));
    ASSERT_TRUE(before);
    // Makes the next save fail just before its rename, the step that would put the new file in
    // place of the old one.
    kivo::detail::set_fail_before_rename(true);
    auto other = sample("r2");
    other.store = "store-2";
    auto saved = save_stored_session(dir.path(), other, platform_protect());
    // Switched off before the checks, since a failed ASSERT leaves the test at once and would keep
    // it on for later tests.
    kivo::detail::set_fail_before_rename(false);
    EXPECT_FALSE(saved);
    auto after = kivo::read_file(session_path(dir.path()));
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
}

// Renewed tokens are written only over the login they belong to: never after sign-out removed it,
// never over another sign-in's login, and a damaged file is reported rather than replaced.
TEST(StoredSession, RenewedTokensOnlyRewriteTheirOwnLogin) {
    // Shares store and device with sample(), so it counts as the same login although both tokens
    // differ.
    StoredSession renewed = sample("r2");
    renewed.session.access_token = mx::SecretString("renewed-token");
    // This one and other_device each differ from the renewed login in a single field, showing that
    // either mismatch alone blocks the write.
    StoredSession other_store = sample();
    other_store.store = "store-1800000000000";
    StoredSession other_device = sample();
    other_device.session.device_id = *mx::DeviceId::parse("OTHERDEVIC");
    struct Case {
        const char* name;
        std::optional<StoredSession> before;  // nothing: signed out, no file
        bool written;
    };
    const Case cases[] = {
        {"signed out", std::nullopt, false},
        {"another store", other_store, false},
        {"another device", other_device, false},
        {"the same login", sample(), true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.before) {
            ASSERT_TRUE(save_stored_session(dir.path(), *c.before, platform_protect()));
        }
        const auto before = kivo::read_file(session_path(dir.path()));
        // Two layers of result: an error means the save failed, while a success holding false
        // means the file was deliberately left alone. Being signed out is the second kind.
        auto saved = save_renewed_session(dir.path(), renewed, platform_protect());
        ASSERT_TRUE(saved) << c.name << ": " << saved.error().display();
        EXPECT_EQ(*saved, c.written) << c.name;
        auto after = kivo::read_file(session_path(dir.path()));
        if (!c.before) {
            // The refused write must not have created a file either.
            EXPECT_FALSE(after) << c.name;
            continue;
        }
        ASSERT_TRUE(after);
        auto decoded = decode_session_file(*after, platform_protect());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->stored.session.access_token.view(), c.written ? "renewed-token" : "secret-token") << c.name;
        if (!c.written) {
            // Compares the raw bytes, so even resealing the same login would be noticed.
            EXPECT_EQ(*after, *before) << c.name;
        }
    }

    TempDir dir;
    // Opens with a brace, so it is read as bare JSON and then breaks off.
    write(session_path(dir.path()), "{\"homeserver\":");
    // Tests for an error here, not for a success holding false as in the refused cases above.
    EXPECT_FALSE(save_renewed_session(dir.path(), renewed, platform_protect()));
    EXPECT_EQ(kivo::read_file(session_path(dir.path())).value_or(""), "{\"homeserver\":");

    // Removing is quiet about a file that is already gone.
    ASSERT_TRUE(save_stored_session(dir.path(), sample(), platform_protect()));
    // The full save just before replaced the damaged file, which the renewal had refused to do, so
    // there is a real file to delete.
    EXPECT_TRUE(delete_session_file(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(session_path(dir.path())));
    EXPECT_TRUE(delete_session_file(dir.path()));
}
