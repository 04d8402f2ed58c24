#include <gtest/gtest.h>

#include <set>

#include "media/media_tokens.h"

using namespace kivo::media;

namespace {

MediaRef plain(const std::string& uri) { return {std::nullopt, {uri, std::nullopt}}; }

MediaRef encrypted(const std::string& uri, const std::string& key) {
    nlohmann::ordered_json file{{"url", uri},
                                {"key", {{"kty", "oct"}, {"alg", "A256CTR"}, {"k", key}, {"ext", true}}},
                                {"iv", "IVIVIVIVIVIVIVIVIVIVIV"},
                                {"hashes", {{"sha256", "HASHHASHHASH"}}},
                                {"v", "v2"}};
    return {std::nullopt, {uri, file}};
}

bool url_safe(const std::string& token) {
    return !token.empty() &&
           token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
}

}  // namespace

TEST(MediaTokens, NameEachReferenceOpaquelyAndGiveItBack) {
    MediaTokens tokens;
    const MediaRef a = encrypted("mxc://s/secret", "KEYKEYKEY");
    const MediaRef b = encrypted("mxc://s/secret", "OTHERKEY");  // same file name, another key
    const MediaRef c{MediaSource{"mxc://s/thumb", std::nullopt}, {"mxc://s/full", std::nullopt}};

    const std::string ta = tokens.token_for(a);
    EXPECT_EQ(tokens.token_for(a), ta);  // asked again: the same address, no reload in QML
    const std::string tb = tokens.token_for(b);
    const std::string tc = tokens.token_for(c);
    EXPECT_EQ(std::set<std::string>({ta, tb, tc}).size(), 3u);
    for (const auto& t : {ta, tb, tc}) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(url_safe(t));
        EXPECT_EQ(t.size(), 22u);  // 128 random bits
        for (const char* part : {"mxc", "secret", "KEY", "IVIV", "HASH", "thumb"}) {
            EXPECT_EQ(t.find(part), std::string::npos) << part;
        }
    }
    EXPECT_EQ(tokens.resolve(ta), a);
    EXPECT_EQ(tokens.resolve(tb), b);
    EXPECT_EQ(tokens.resolve(tc), c);

    // Not derived from the reference: another session's table names it otherwise and knows none of these.
    MediaTokens other;
    EXPECT_NE(other.token_for(a), ta);
    for (const auto& t : {tb, tc}) EXPECT_FALSE(other.resolve(t).has_value());
    for (const char* bad : {"", "x", "../avatar", "AAAAAAAAAAAAAAAAAAAAAA"}) EXPECT_FALSE(tokens.resolve(bad)) << bad;
}

TEST(MediaTokens, TheLeastRecentlyUsedGoFirstAndTheTableStaysBounded) {
    MediaTokens tokens(3);
    const std::string t0 = tokens.token_for(plain("mxc://s/0"));
    const std::string t1 = tokens.token_for(plain("mxc://s/1"));
    const std::string t2 = tokens.token_for(plain("mxc://s/2"));
    ASSERT_TRUE(tokens.resolve(t0));  // used again: now the newest
    tokens.token_for(plain("mxc://s/3"));
    EXPECT_FALSE(tokens.resolve(t1));  // the oldest went
    EXPECT_TRUE(tokens.resolve(t0));
    EXPECT_TRUE(tokens.resolve(t2));
    EXPECT_EQ(tokens.size(), 3u);
    // Minting again for a reference that is still there gives its token and evicts nothing.
    EXPECT_EQ(tokens.token_for(plain("mxc://s/2")), t2);
    EXPECT_EQ(tokens.size(), 3u);

    for (int i = 0; i < 1000; ++i) tokens.token_for(plain("mxc://s/many" + std::to_string(i)));
    EXPECT_EQ(tokens.size(), 3u);
    EXPECT_FALSE(tokens.resolve(t0));
    // A reference minted anew after it fell out gets a fresh token.
    EXPECT_NE(tokens.token_for(plain("mxc://s/1")), t1);
    EXPECT_GE(MediaTokens::kDefaultCapacity, 4096u);  // far more than a screen shows
}
