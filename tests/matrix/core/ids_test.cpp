/*
 * Checks the parsing rules of the Matrix identifier types. Most tests are tables passed to
 * check_table, which parses each text as the given type and expects either the same text back or
 * one exact IdError. Lenient mode takes what may arrive in events, while strict mode also refuses
 * forms that should not be newly typed. Further tests cover the parts an id is split into,
 * ordering and hashing, generated transaction ids, and the types that hold one of two kinds of id.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "matrix/core/ids.h"

namespace mx {
namespace {

// Strictness is part of the row because the same text can be accepted in one mode and refused in
// the other.
struct IdCase {
    std::string text;
    Strictness strictness;
    std::optional<IdError> error;  // nullopt: accepted
};

// The type is a template parameter so that one table can be run against several id types. Id needs
// a parse that takes text and strictness, and a str method.
template <class Id>
void check_table(const std::vector<IdCase>& cases) {
    for (const auto& c : cases) {
        // The mode is part of the trace because some tables list the same text twice, once for
        // each mode.
        SCOPED_TRACE(c.text + (c.strictness == Strictness::Strict ? " (strict)" : " (lenient)"));
        auto r = Id::parse(c.text, c.strictness);
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            // Parsing must not normalise: "MATRIX.org" keeps its capitals, since ids are compared
            // as text.
            EXPECT_EQ(r->str(), c.text);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(kind_of(r.error()), ErrorKind::Identifier);
            // The exact reason is compared, so the rows also fix which error is reported when an
            // id could be refused on several grounds.
            EXPECT_EQ(id_error_of(r.error()), c.error);
        }
    }
}

// With 250 characters, a sigil and a short server name bring an id right up to the 255-byte limit
// or just past it.
const std::string k250(250, 'a');

TEST(ServerName, Grammar) {
    const auto L = Strictness::Lenient;
    check_table<ServerName>({
        {"matrix.org", L, std::nullopt},
        {"matrix.org:8888", L, std::nullopt},
        {"1.2.3.4", L, std::nullopt},
        {"1.2.3.4:1234", L, std::nullopt},
        {"[1234:5678::abcd]", L, std::nullopt},
        {"[1234:5678::abcd]:5678", L, std::nullopt},
        {"[::1]", L, std::nullopt},
        {"localhost:12345", L, std::nullopt},
        {"MATRIX.org", L, std::nullopt},
        {"", L, IdError::Empty},
        {"matrix.org:123456", L, IdError::InvalidServerName},  // six-digit port
        {"matrix.org:", L, IdError::InvalidServerName},
        {"matrix.org:80a", L, IdError::InvalidServerName},
        {"256.1.1.1", L, IdError::InvalidServerName},
        {"1.2.3", L, IdError::InvalidServerName},
        {"[1234:5678::abcd", L, IdError::InvalidServerName},
        {"[g::1]", L, IdError::InvalidServerName},
        {"[::1]x", L, IdError::InvalidServerName},
        {"exa_mple.org", L, IdError::InvalidServerName},
        {"exa mple.org", L, IdError::InvalidServerName},
        {std::string(256, 'a'), L, IdError::InvalidServerName},
    });
}

TEST(ServerName, HostAndPort) {
    auto plain = ServerName::parse("example.org");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host(), "example.org");
    EXPECT_FALSE(plain->port());
    auto v6 = ServerName::parse("[::1]:8448");
    ASSERT_TRUE(v6);
    // The brackets stay part of the host, so the colons inside them cannot be mistaken for the one
    // before the port.
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_EQ(v6->port(), 8448u);
}

TEST(UserId, Grammar) {
    const auto L = Strictness::Lenient;
    const auto S = Strictness::Strict;
    const std::string at_limit = "@" + k250 + ":a.b";  // 255 bytes
    // The total is 1 + 250 + 5 = 256 bytes, one over the limit. The limit covers the whole id with
    // sigil and server name, and it holds in lenient mode too.
    const std::string past_limit = "@" + k250 + ":a.bc";
    // The row with a NUL passes its length, 18, explicitly; otherwise the string would end at
    // "@al" and fail for lack of a colon instead. A missing sigil, colon or localpart is refused
    // even in lenient mode, which relaxes only the characters allowed in the localpart.
    check_table<UserId>({
        {"@alice:example.org", S, std::nullopt},
        {"@a.b_c=d-e/f+g:example.org:8448", S, std::nullopt},
        {"@alice:[::1]:8448", S, std::nullopt},
        {at_limit, S, std::nullopt},
        {past_limit, L, IdError::TooLong},
        {"", L, IdError::Empty},
        {"alice:example.org", L, IdError::MissingSigil},
        {"#alice:example.org", L, IdError::MissingSigil},
        {"@alice", L, IdError::MissingColon},
        {"@:example.org", L, IdError::EmptyLocalpart},
        {"@alice:", L, IdError::InvalidServerName},
        {"@alice:bad_server", L, IdError::InvalidServerName},
        {std::string("@al\0ce:example.org", 18), L, IdError::InvalidCharacter},
        // Historical localparts: accepted from events, refused when typed.
        {"@Alice:example.org", L, std::nullopt},
        {"@Alice:example.org", S, IdError::InvalidLocalpart},
        {"@alice!*~:example.org", L, std::nullopt},
        {"@alice!*~:example.org", S, IdError::InvalidLocalpart},
        {"@алиса:example.org", L, std::nullopt},
        {"@алиса:example.org", S, IdError::InvalidLocalpart},
    });
}

TEST(UserId, Parts) {
    auto id = UserId::parse("@alice:example.org:8448");
    ASSERT_TRUE(id);
    // The split is at the first colon, so the port stays with the server name.
    EXPECT_EQ(id->localpart(), "alice");
    EXPECT_EQ(id->server_name(), "example.org:8448");
}

TEST(RoomId, Grammar) {
    const auto L = Strictness::Lenient;
    const auto S = Strictness::Strict;
    const std::string v12 = "!" + std::string(42, 'A') + "_";  // 43 URL-safe base64 characters
    // A room id may come without a server name. Strict mode then wants exactly 43 URL-safe base64
    // characters after the "!", so "!short" fails, and so does the right length ending in "+".
    // Lenient mode takes "!short" as it is. Once a colon is present, the server name after it has
    // to be valid.
    check_table<RoomId>({
        {"!abc:example.org", S, std::nullopt},
        {"!abc:[::1]:8448", S, std::nullopt},
        {v12, S, std::nullopt},
        {v12, L, std::nullopt},
        {"!short", S, IdError::InvalidCharacter},
        {"!short", L, std::nullopt},
        {"!" + std::string(42, 'A') + "+", S, IdError::InvalidCharacter},
        {"", L, IdError::Empty},
        {"abc:example.org", L, IdError::MissingSigil},
        {"!:example.org", L, IdError::EmptyLocalpart},
        {"!abc:bad server", L, IdError::InvalidServerName},
        {"!" + std::string(255, 'a'), L, IdError::TooLong},
    });
    auto v12_id = RoomId::parse(v12);
    ASSERT_TRUE(v12_id);
    // The server name is optional for this type, so callers must handle its absence; the old form
    // below still has one.
    EXPECT_FALSE(v12_id->server_name());
    EXPECT_EQ(RoomId::parse("!abc:example.org")->server_name(), "example.org");
}

TEST(RoomAliasId, Grammar) {
    const auto L = Strictness::Lenient;
    // Unlike a room id, an alias must have a server name. Its localpart may hold non-ASCII
    // letters. The last row is 1 + 250 + 6 = 257 bytes long.
    check_table<RoomAliasId>({
        {"#room:example.org", L, std::nullopt},
        {"#комната:example.org", L, std::nullopt},
        {"room:example.org", L, IdError::MissingSigil},
        {"#:example.org", L, IdError::EmptyLocalpart},
        {"#room", L, IdError::MissingColon},
        {"#room:", L, IdError::InvalidServerName},
        {"#" + k250 + ":a.bcd", L, IdError::TooLong},
    });
}

TEST(EventId, Grammar) {
    const auto L = Strictness::Lenient;
    // The server part is optional, but it is checked when a colon is present, so "$abc:bad server"
    // fails on the server name. Both base64 alphabets are accepted. Spaces and control characters
    // are refused even in lenient mode.
    check_table<EventId>({
        {"$abc:example.org", L, std::nullopt},                              // room versions 1 and 2
        {"$acR1l0raoZnm60CBwAVgqbZqoO/mYU81xysh1u7XcJk", L, std::nullopt},  // v3
        {"$Rqnc-F-dvnEYJTyHq_iKxU2bZ1CI92-kuZq3a5lr5Zg", L, std::nullopt},  // v4+
        {"abc", L, IdError::MissingSigil},
        {"$", L, IdError::EmptyLocalpart},
        {"$a b", L, IdError::InvalidCharacter},
        {"$a\x7f", L, IdError::InvalidCharacter},
        {"$abc:bad server", L, IdError::InvalidServerName},
        {"$" + std::string(255, 'a'), L, IdError::TooLong},
    });
}

TEST(OpaqueIds, Grammar) {
    const auto L = Strictness::Lenient;
    // These ids have no sigil or inner structure, so spaces and slashes are fine. Only the length,
    // 1 to 255 bytes, and control characters such as tab and 0x7f are checked.
    const std::vector<IdCase> cases = {
        {"ABCDEFGH", L, std::nullopt},
        {"dev ice/with spaces", L, std::nullopt},
        {std::string(255, 'x'), L, std::nullopt},
        {std::string(256, 'x'), L, IdError::TooLong},
        {"", L, IdError::Empty},
        {"tab\there", L, IdError::InvalidCharacter},
        {"del\x7f", L, IdError::InvalidCharacter},
    };
    check_table<DeviceId>(cases);
    check_table<TransactionId>(cases);
    check_table<SessionId>(cases);
}

TEST(MxcUri, Grammar) {
    const auto L = Strictness::Lenient;
    check_table<MxcUri>({
        {"mxc://example.org/AbC-123_x", L, std::nullopt},
        {"mxc://[::1]:8008/abc", L, std::nullopt},
        {"https://example.org/abc", L, IdError::MissingSigil},
        {"mxc://example.org", L, IdError::EmptyLocalpart},
        {"mxc://example.org/", L, IdError::EmptyLocalpart},
        {"mxc://example.org/a/b", L, IdError::InvalidCharacter},
        {"mxc://example.org/../x", L, IdError::InvalidCharacter},
        {"mxc://bad_host/abc", L, IdError::InvalidServerName},
    });
    auto uri = MxcUri::parse("mxc://example.org:8448/media1");
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->server_name(), "example.org:8448");
    EXPECT_EQ(uri->media_id(), "media1");
}

TEST(KeyId, Grammar) {
    const auto L = Strictness::Lenient;
    // The text before the colon is the algorithm and the text after it the key name. An empty part
    // on either side gives EmptyLocalpart. The name may hold "+" and "/", since some keys are
    // named by their base64 text.
    check_table<KeyId>({
        {"ed25519:DEVICE", L, std::nullopt},
        {"signed_curve25519:AAAAHQ", L, std::nullopt},
        {"ed25519:base64+/key", L, std::nullopt},
        {"ed25519", L, IdError::MissingColon},
        {":DEVICE", L, IdError::EmptyLocalpart},
        {"ed25519:", L, IdError::EmptyLocalpart},
    });
    auto k = KeyId::make("ed25519", "ABC");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->algorithm(), "ed25519");
    EXPECT_EQ(k->key_name(), "ABC");
}

// The first character alone decides which type is parsed. Any other sigil, even that of a valid
// user id, gives MissingSigil.
TEST(RoomOrAliasId, PicksBySigil) {
    auto room = RoomOrAliasId::parse("!r:example.org");
    ASSERT_TRUE(room);
    EXPECT_TRUE(room->is_room_id());
    auto alias = RoomOrAliasId::parse("#a:example.org");
    ASSERT_TRUE(alias);
    // The alias has to be tested before use, since the object may hold a room id instead.
    ASSERT_TRUE(alias->alias());
    EXPECT_EQ(alias->alias()->localpart(), "a");
    auto bad = RoomOrAliasId::parse("@u:example.org");
    ASSERT_FALSE(bad);
    EXPECT_EQ(id_error_of(bad.error()), IdError::MissingSigil);
}

TEST(Ids, ComparisonAndHash) {
    auto a = *UserId::parse("@a:x.org");
    auto b = *UserId::parse("@b:x.org");
    EXPECT_LT(a, b);
    EXPECT_EQ(a, *UserId::parse("@a:x.org"));
    EXPECT_NE(*UserId::parse("@a:X.org"), a);  // server names are case-sensitive
    // Three ids go in but two are equal, so the set keeps 2. That works only if equal ids also
    // have equal hashes.
    std::unordered_set<UserId> set{a, b, *UserId::parse("@a:x.org")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(TransactionId, GenerateIsUrlSafeAndUnique) {
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto t = TransactionId::generate();
        ASSERT_EQ(t.str().size(), 20u);
        // The allowed characters need no escaping in a URL path. The cast matters because
        // std::isalnum is undefined for negative values, which a signed char can have.
        for (char c : t.str()) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        seen.insert(t.str());
    }
    // A single repeated id among the 200 would make the set smaller and fail the test.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ItemId, HoldsEitherId) {
    // An item is known by its transaction id or by its event id. Both convert to the same type,
    // and item_id_str gives the text of whichever is held.
    ItemId pending = *TransactionId::parse("txn1");
    ItemId remote = *EventId::parse("$e");
    EXPECT_EQ(item_id_str(pending), "txn1");
    EXPECT_EQ(item_id_str(remote), "$e");
    EXPECT_NE(pending, remote);
}

}  // namespace
}  // namespace mx
