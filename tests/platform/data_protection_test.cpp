/*
 * Checks dpapi_transform, which protects a buffer when its flag is true and opens it when the flag
 * is false, and the master key behind it. The fixture uses environment variables to send the key
 * file to a temporary folder, and the first protect call creates the key there. A changed config
 * folder takes effect at the next call, which the tests use to switch keys. The later tests cover
 * refused input and a key file or keyring that cannot be used.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "env_guard.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kivo::platform::dpapi_transform;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The mask drops the file type and keeps the permission and special bits.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every test runs against its own key file; the real keyring is never asked.
class DataProtection : public ::testing::Test {
protected:
    void SetUp() override { use_config(tmp_.path() / "config"); }
    // Also switches back to the key file, so a test that wants the keyring asked must clear
    // KIVO_KEYRING again after calling this.
    void use_config(const std::filesystem::path& dir) {
        env_.set("KIVO_KEYRING", "file");
        env_.set("XDG_CONFIG_HOME", dir.string());
    }
    // Stays with the folder set in SetUp and does not follow a later use_config.
    std::filesystem::path key_file() const { return tmp_.path() / "config" / "chat.kivo.desktop" / "master.key"; }

    TempDir tmp_;
    EnvGuard env_;
};

TEST_F(DataProtection, RoundTripsAnyBuffer) {
    Bytes big(1 << 20);
    // Since 131 is odd, the low byte takes all 256 values before it repeats: 0, 131, 6 and so on.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"zero bytes inside", Bytes{'a', 0, 'b', 0, 0, 'c'}},
        {"json", bytes_of(R"({"access_token":"syt_secret","device_id":"ABC"})")},
        {"1 MiB", big},
    };
    for (const auto& [name, plain] : cases) {
        auto sealed = dpapi_transform(plain, true);
        ASSERT_TRUE(sealed) << name << ": " << sealed.error().display();
        // Holds for the empty buffer too, as the header, nonce and tag are there in any case.
        EXPECT_GT(sealed->size(), plain.size()) << name;
        // An empty pattern is found at the start of any range, so std::search would report a match
        // for the empty case.
        if (!plain.empty()) {
            auto probe_end = plain.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(plain.size(), 8));
            EXPECT_EQ(std::search(sealed->begin(), sealed->end(), plain.begin(), probe_end), sealed->end())
                << name << ": plain text visible in the protected blob";
        }
        auto opened = dpapi_transform(*sealed, false);
        ASSERT_TRUE(opened) << name << ": " << opened.error().display();
        EXPECT_EQ(*opened, plain) << name;
    }
    // A fresh nonce each time.
    EXPECT_NE(*dpapi_transform(bytes_of("same"), true), *dpapi_transform(bytes_of("same"), true));
}

TEST_F(DataProtection, KeyFileIsPrivate) {
    ASSERT_TRUE(dpapi_transform(bytes_of("x"), true));
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
    // The raw key with nothing around it: 32 bytes, or 256 bits.
    EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
}

TEST_F(DataProtection, UnprotectRefusesWhatItCannotVouchFor) {
    const Bytes secret = bytes_of("the saved login");
    const Bytes sealed = *dpapi_transform(secret, true);
    // Changes the lowest bit of one byte in a copy, so each case starts from the intact blob.
    auto flipped = [&](std::size_t at) {
        Bytes b = sealed;
        b[at] ^= 0x01;
        return b;
    };
    TempDir other_home;
    const char* foreign = "the data was not protected by this program";
    const char* broken = "the data is damaged or was protected with another key";
    struct Case {
        const char* name;
        // Run inside the loop, not while the table is built, because the last case changes the
        // environment as a side effect.
        std::function<Bytes()> make;
        const char* error;
    };
    // The offsets follow the blob's layout: bytes 0 to 3 are the header, 4 to 15 the nonce, then
    // the ciphertext, with the tag at the end. A wrong header or an empty buffer counts as foreign
    // data. With the header intact, a change anywhere else, a cut or an added byte is reported as
    // damage, in the same words as a wrong key.
    const std::vector<Case> cases = {
        {"plain json", [] { return bytes_of(R"({"user_id":"@a:b"})"); }, foreign},
        {"empty", [] { return Bytes{}; }, foreign},
        {"header byte flipped", [&] { return flipped(3); }, foreign},
        {"nonce byte flipped", [&] { return flipped(4); }, broken},
        {"ciphertext byte flipped", [&] { return flipped(16); }, broken},
        {"tag byte flipped", [&] { return flipped(sealed.size() - 1); }, broken},
        {"truncated", [&] { return Bytes(sealed.begin(), sealed.end() - 1); }, broken},
        {"extended",
         [&] {
             Bytes b = sealed;
             b.push_back(0);
             return b;
         },
         broken},
        // Last: from here on another user's key (another config folder) is in use.
        {"another key",
         [&] {
             use_config(other_home.path());
             return sealed;
         },
         broken},
    };
    for (const auto& c : cases) {
        auto r = dpapi_transform(c.make(), false);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
}

TEST_F(DataProtection, DamagedKeyFileIsAnErrorAndIsNotReplaced) {
    // Five bytes where a key has 32. Writing a new key over it would make everything protected
    // with the old one unreadable for good.
    ASSERT_TRUE(kivo::write_file_atomic(key_file(), "short"));
    auto r = dpapi_transform(bytes_of("x"), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(*kivo::read_file(key_file()), "short");
}

TEST_F(DataProtection, UnreachableKeyringThatHeldOurKeyIsAnError) {
    // No keyring answers on this bus address. Without a sign of an earlier keyring key, the key
    // file takes over; with one, protecting fails instead of silently starting a new key.
    env_.set("KIVO_KEYRING", std::nullopt);
    // Nothing listens at this path, so connecting to the session bus fails.
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_.path() / "no-bus").string());
    env_.set("DISPLAY", std::nullopt);
    ASSERT_TRUE(dpapi_transform(bytes_of("x"), true));
    EXPECT_TRUE(std::filesystem::exists(key_file()));

    TempDir second;
    use_config(second.path());
    // Cleared again because use_config has just set it back to "file".
    env_.set("KIVO_KEYRING", std::nullopt);
    // The marker is empty: its mere presence says that the key was kept in the keyring.
    ASSERT_TRUE(kivo::write_file_atomic(second.path() / "chat.kivo.desktop" / "master-key-in-keyring", ""));
    auto r = dpapi_transform(bytes_of("x"), true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("keyring"), std::string::npos) << r.error().display();
    // A fallback key written here could not open what the keyring's key had protected.
    EXPECT_FALSE(std::filesystem::exists(second.path() / "chat.kivo.desktop" / "master.key"));
}

}  // namespace
