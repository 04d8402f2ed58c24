// Creating, joining, leaving and declining rooms, and the operations on people, against
// tools/homeserver: our signed-in client is "alice"; what it sent is read back from the server's
// record of request bodies.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <functional>

#include <qcoro/qcorotask.h>

#include "backend/joining.h"
#include "backend/leaving.h"
#include "backend/people.h"
#include "backend/timeline.h"
#include "core/result_task.h"
#include "matrix/client/client.h"
#include "matrix/core/error.h"
#include "session/login.h"
#include "signed_in_test.h"
#include "support/qt_wait.h"
#include "support/temp_dir.h"
#include "support/test_homeserver.h"

using namespace kivo::backend;
using kivo::test::encode_segment;
using kivo::test::RegisteredUser;
using kivo::test::TestHomeserver;
using json = nlohmann::ordered_json;

namespace {

const std::string kApi = "/_matrix/client/v3/";

using kivo::test::wait_until;

// The tests call the operations through the signed-in client, while the other users act by plain
// requests with their own tokens. A check on traffic goes in three steps: record a path prefix,
// run the operation, read recorded().
class RoomsPeople : public kivo::test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // A fatal failure in the base returns from the base's SetUp alone, so without this line
        // the setup would go on with a server that may not be there.
        if (HasFatalFailure()) return;
        carol_ = server_.register_user("carol", kPassword);
    }

    // Goes to the server directly and past the code under test, so a fault in room creation cannot
    // spoil the rooms other tests start from.
    std::string create_room(const std::string& token, json body) {
        return call("POST", kApi + "createRoom", body, token)["room_id"].get<std::string>();
    }
    // The user's membership as the server holds it ("" for none), read past every permission.
    std::string membership(const std::string& room, const std::string& user) {
        // The last matching event wins, since a later membership replaces an earlier one. An
        // unknown room needs no special case: indexing the local copy yields null, the loop runs
        // zero times and the result is "".
        std::string current;
        json dump = server_.request("GET", "/_test/dump").body;
        for (const auto& e : dump["rooms"][room]["events"])
            if (e["type"] == "m.room.member" && e.value("state_key", "") == user)
                current = e["content"].value("membership", "");
        return current;
    }

    // The user id is encoded because it becomes a single segment of the path.
    std::string ignored_list_path() const {
        return kApi + "user/" + encode_segment(alice_) + "/account_data/m.ignored_user_list";
    }

    // Leaves, joins and account data: what leaving and declining may send.
    void record_membership_and_account_data() {
        // With all three prefixes on, a request beyond the expected one shows up in the count.
        record(kApi + "rooms/");
        record(kApi + "join/");
        record(kApi + "user/");
    }
    void record(const std::string& prefix) {
        ASSERT_EQ(server_.request("POST", "/_test/record", {{"path_prefix", prefix}}).status, 200);
    }
    // What was sent under the recorded prefixes since the last look, sync polls left out.
    json recorded() {
        // Reading also empties the record, as the checks for exactly one request in a loop depend
        // on it. Keep the answer in a variable when it is needed twice. Sync polls are dropped
        // because the client sends them at moments no test controls.
        json out = json::array();
        json answer = server_.request("GET", "/_test/recorded").body;
        for (const auto& r : answer["requests"])
            if (r["path"].get<std::string>().rfind(kApi + "sync", 0) != 0) out.push_back(r);
        return out;
    }
    // The recorded body is the raw text and is parsed here. An ordered_json keeps its members as a
    // sequence, so comparing two of them also compares the order of the members.
    static json body_of(const json& request) { return json::parse(request["body"].get<std::string>()); }
    // Takes the rule as it stands, for cases the helper below does not cover, such as a cut
    // connection or a 200 with a wrong body.
    void inject_rule(const json& rule) { ASSERT_EQ(server_.request("POST", "/_test/fail", rule).status, 200); }
    // Makes the next count requests that match fail; after that the server answers as usual, which
    // lets a test refuse one step and go on.
    void inject(const std::string& method, const std::string& path_prefix, int status, const std::string& errcode,
                int count = 1) {
        json rule = {{"method", method}, {"path_prefix", path_prefix}, {"count", count},
                     {"status", status}, {"errcode", errcode},         {"error", "Injected refusal"}};
        ASSERT_EQ(server_.request("POST", "/_test/fail", rule).status, 200);
    }

    // Gives null for a room the client does not know, whatever the server holds. The client is
    // copied into a local because a lambda captures locals, not members. The captures of a
    // coroutine lambda live in the lambda itself, so it has to stay alive until its task ends.
    std::shared_ptr<mx::Room> room_of(const std::string& room_id) {
        auto client = client_;
        return run([client, room_id]() -> QCoro::Task<std::shared_ptr<mx::Room>> {
            auto room = find_room(*client, room_id);
            co_return room ? *room : nullptr;
        });
    }
    // What another user did reaches the client with a later sync, so the state is waited for and
    // not read once.
    bool client_sees(const std::string& room_id, mx::RoomState state) {
        return wait_until([&] {
            auto room = room_of(room_id);
            return room && room->state() == state;
        });
    }
    // A room of bob's with alice invited (and joined when `join`).
    std::string bobs_room(bool join, json extra = json::object()) {
        // Keys in extra replace the defaults of the same name. Each state is waited for before the
        // next step: accept_invite finds just the rooms the client already knows, and callers
        // expect the returned room to be in its final state.
        json body = {{"name", "У Боба"}, {"invite", json::array({alice_})}};
        for (auto& [k, v] : extra.items()) body[k] = v;
        auto room = create_room(bob_.access_token, body);
        EXPECT_TRUE(client_sees(room, mx::RoomState::Invited));
        if (join) {
            auto client = client_;
            auto joined = run([client, room] { return accept_invite(client, room); });
            EXPECT_TRUE(joined) << joined.error().display();
            EXPECT_TRUE(client_sees(room, mx::RoomState::Joined));
        }
        return room;
    }

    RegisteredUser carol_;
};

// ---------------------------------------------------------------- creating and joining

TEST_F(RoomsPeople, CreateRoomSendsTheFormAsTheServerReceivesIt) {
    struct Case {
        const char* what;
        CreateRoomParams params;
        json expected;  // the whole body, member for member
    };
    // The event that turns encryption on, spelled out here in full, so that a changed value or
    // member in what is sent is noticed.
    const json encryption = {
        {"type", "m.room.encryption"},
        {"state_key", ""},
        {"content",
         {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_ms", 604800000}, {"rotation_period_msgs", 100}}}};
    // The parameters stand in the order name, topic, alias, public, encrypted. An alias counts for
    // a public room with a non-empty text; otherwise room_alias_name is absent, and it is not sent
    // as an empty string. An absent topic is left out in the same way.
    std::vector<Case> cases = {
        {"private room ignores its alias text",
         {"Тайная", "О тайнах", "secret", false, false},
         {{"name", "Тайная"}, {"topic", "О тайнах"}, {"preset", "private_chat"}, {"visibility", "private"}}},
        {"public room with an empty alias has none",
         {"Открытая", std::nullopt, "", true, false},
         {{"name", "Открытая"}, {"preset", "public_chat"}, {"visibility", "public"}}},
        {"public room with an alias",
         {"Лобби", std::nullopt, "lobby", true, false},
         {{"name", "Лобби"}, {"preset", "public_chat"}, {"visibility", "public"}, {"room_alias_name", "lobby"}}},
        {"encrypted private room",
         {"Шифр", std::nullopt, std::nullopt, false, true},
         {{"name", "Шифр"},
          {"preset", "private_chat"},
          {"visibility", "private"},
          {"initial_state", json::array({encryption})}}},
    };
    // Started once for all rows, since each row takes its own request out of the record.
    record(kApi + "createRoom");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = client_;
        auto params = c.params;
        auto id = run([client, params] { return create_new_room(client, params); });
        ASSERT_TRUE(id) << id.error().display();
        EXPECT_TRUE(room_of(*id) != nullptr);  // the client knows it when the operation ends
        auto sent = recorded();
        ASSERT_EQ(sent.size(), 1u) << sent.dump();
        EXPECT_EQ(body_of(sent[0]), c.expected);
        // The comparison of parsed bodies cannot see this: the JSON library holds 100 and 100.0 to
        // be equal, so the raw text is searched.
        if (c.params.encrypted) {
            // The numbers travel as JSON integers, not as strings or floats.
            const auto raw = sent[0]["body"].get<std::string>();
            EXPECT_NE(raw.find("\"rotation_period_ms\":604800000,"), std::string::npos) << raw;
            EXPECT_NE(raw.find("\"rotation_period_msgs\":100}"), std::string::npos) << raw;
        }
    }
    // The alias of the public room now leads to it.
    auto resolved = call("GET", kApi + "directory/room/" + encode_segment("#lobby:" + server_.server_name()), nullptr,
                         bob_.access_token);
    // The lookup is made by bob, so the answer comes from the server's directory and not from
    // anything alice's client remembers.
    EXPECT_TRUE(resolved.contains("room_id"));
}

TEST_F(RoomsPeople, CreateRoomFailureIsTheLibrarysError) {
    // Bob takes the alias first, which makes the server refuse the same alias for alice's room.
    create_room(bob_.access_token, {{"name", "Занято"}, {"room_alias_name", "taken"}, {"preset", "public_chat"}});
    auto client = client_;
    CreateRoomParams params{"Моя", std::nullopt, "taken", true, false};
    auto id = run([client, params] { return create_new_room(client, params); });
    ASSERT_FALSE(id);
    // The front of the chain is the outermost context, and the HTTP error below it is still found
    // by http_of, so a caller can tell the alias clash by its code.
    EXPECT_EQ(id.error().chain().front(), "create room");
    // Guards the dereference in the next line.
    ASSERT_TRUE(mx::http_of(id.error()));
    EXPECT_EQ(mx::http_of(id.error())->errcode, "M_ROOM_IN_USE");
}

TEST_F(RoomsPeople, JoinByAddressTakesIdsAndAliasesWithoutVia) {
    // Both rooms are public, as alice is not invited and could not join them otherwise.
    auto by_alias = create_room(bob_.access_token,
                                {{"name", "Лобби"}, {"room_alias_name", "lobby"}, {"preset", "public_chat"}});
    auto by_id = create_room(bob_.access_token, {{"name", "Площадь"}, {"preset", "public_chat"}});
    record(kApi + "join/");
    struct Case {
        std::string address, room;
    };
    // The alias must come back as the id of the room it leads to, while an id comes back as
    // itself.
    for (const auto& c : std::vector<Case>{{"#lobby:" + server_.server_name(), by_alias}, {by_id, by_id}}) {
        SCOPED_TRACE(c.address);
        auto client = client_;
        auto address = c.address;
        auto id = run([client, address] { return join_room_by_address(client, address); });
        ASSERT_TRUE(id) << id.error().display();
        EXPECT_EQ(*id, c.room);
        EXPECT_EQ(membership(c.room, alice_), "join");
        auto sent = recorded();
        ASSERT_EQ(sent.size(), 1u) << sent.dump();
        // The encoding matters most for an alias, since a bare # in a URL would start the fragment
        // and cut the address off.
        EXPECT_EQ(sent[0]["path"], kApi + "join/" + encode_segment(c.address));
        EXPECT_EQ(sent[0]["query"], "");  // no via servers
    }
}

TEST_F(RoomsPeople, JoinByAddressRefusesWhatIsNoAddress) {
    record(kApi + "join/");
    // These lack the leading sign, carry that of a user, or have a sign with no server name after
    // it. All have to be turned down before any request, which the empty record after the loop
    // confirms.
    for (const std::string address : {"lobby", "@bob:localhost", "", "#lobby", "lobby:localhost", "!"}) {
        SCOPED_TRACE(address);
        auto client = client_;
        auto id = run([client, address] { return join_room_by_address(client, address); });
        ASSERT_FALSE(id);
        // The text for the user lies on the outside and the parse failure stays below it, so
        // is_kind can still find the kind.
        EXPECT_EQ(id.error().chain().front(), "неверный адрес комнаты");
        EXPECT_GE(id.error().chain().size(), 2u);  // over the parse failure
        EXPECT_TRUE(mx::is_kind(id.error(), mx::ErrorKind::Identifier));
    }
    EXPECT_TRUE(recorded().empty());

    // An alias the server cannot resolve is the library's own error, unchanged.
    auto client = client_;
    // This address is well formed and passes the local check, so the refusal comes from the server
    // and carries no text about a wrong address.
    auto id = run([client] { return join_room_by_address(client, "#nowhere:localhost"); });
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().chain().front(), "join room");
    EXPECT_TRUE(mx::is_kind(id.error(), mx::ErrorKind::NotFound));
}

TEST_F(RoomsPeople, AcceptInviteJoinsKnownRoomsOnly) {
    auto room = bobs_room(false);
    auto client = client_;
    auto accepted = run([client, room] { return accept_invite(client, room); });
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ(membership(room, alice_), "join");
    ASSERT_TRUE(client_sees(room, mx::RoomState::Joined));

    // Unknown to the client, even when the server knows it.
    auto stranger = create_room(bob_.access_token, {{"name", "Чужая"}, {"preset", "public_chat"}});
    // Recording starts this late to leave out the join made above.
    record(kApi + "rooms/");
    record(kApi + "join/");
    // Already joined: the library's wrong-state refusal, nothing sent.
    auto again = run([client, room] { return accept_invite(client, room); });
    ASSERT_FALSE(again);
    EXPECT_TRUE(mx::is_kind(again.error(), mx::ErrorKind::WrongRoomState));
    // A public room the client has never heard of, an id that exists nowhere and a word that is no
    // id at all end the same way, so the room is looked up locally and no join is tried.
    for (const std::string& id : {stranger, std::string("!unknown:localhost"), std::string("nonsense")}) {
        auto unknown = run([client, id] { return accept_invite(client, id); });
        ASSERT_FALSE(unknown);
        EXPECT_EQ(unknown.error().display(), "комната не найдена");
    }
    EXPECT_TRUE(recorded().empty());
}

TEST_F(RoomsPeople, InviteDetailsNameTheInviter) {
    // The inviter's name and avatar come from the member event of the invitation.
    call("PUT", kApi + "profile/" + encode_segment(bob_.user_id) + "/displayname", {{"displayname", "Боб"}},
         bob_.access_token);
    call("PUT", kApi + "profile/" + encode_segment(bob_.user_id) + "/avatar_url",
         {{"avatar_url", "mxc://localhost/bobface"}}, bob_.access_token);
    // The profile has to be set before this call, because the server writes name and avatar into
    // the member event at the moment of the invitation.
    auto invited = bobs_room(false);
    // Without a display name: the localpart.
    call("PUT", kApi + "profile/" + encode_segment(carol_.user_id) + "/displayname", {{"displayname", ""}},
         carol_.access_token);
    auto by_carol = create_room(carol_.access_token, {{"name", "У Кэрол"}, {"invite", json::array({alice_})}});
    ASSERT_TRUE(client_sees(by_carol, mx::RoomState::Invited));
    auto joined = bobs_room(true);

    auto client = client_;
    // The id is taken by value, so the inner lambda has a string of its own for as long as the
    // task runs.
    auto details = [&](std::string id) { return run([client, id] { return fetch_invite_details(client, id); }); };
    EXPECT_EQ(details(invited), (RoomMemberEntry{bob_.user_id, "Боб", "mxc://localhost/bobface", 3}));
    EXPECT_EQ(details(by_carol), (RoomMemberEntry{carol_.user_id, "carol", std::nullopt, 3}));
    // No details is an ordinary answer and not an error: a joined room, an unknown one and a
    // malformed id all give the empty value.
    EXPECT_EQ(details(joined), std::nullopt);  // not an invitation
    EXPECT_EQ(details("!unknown:localhost"), std::nullopt);
    EXPECT_EQ(details("nonsense"), std::nullopt);
}

// ---------------------------------------------------------------- leaving and declining

TEST_F(RoomsPeople, LeaveRoomLeavesAndDeclinesWithOneRequest) {
    // Both rooms are made ready before recording starts, since accepting the first invitation
    // sends a join of its own.
    auto joined = bobs_room(true);
    auto invited = bobs_room(false);
    record_membership_and_account_data();
    auto client = client_;
    // Leaving a joined room and declining an invitation use the same endpoint, so one loop covers
    // both.
    for (const auto& room : {joined, invited}) {
        auto left = run([client, room] { return leave_room(client, room); });
        ASSERT_TRUE(left) << left.error().display();
        EXPECT_EQ(membership(room, alice_), "leave");
        auto sent = recorded();
        ASSERT_EQ(sent.size(), 1u) << sent.dump();  // no ignore list for a plain decline
        EXPECT_EQ(sent[0]["path"], kApi + "rooms/" + encode_segment(room) + "/leave");
    }
    auto unknown = run([client] { return leave_room(client, "!unknown:localhost"); });
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "комната не найдена");
    EXPECT_TRUE(recorded().empty());
}

TEST_F(RoomsPeople, DeclineAndIgnoreIgnoresFirstThenLeaves) {
    // The order matters to the user: were the room left first and the ignore then refused, the
    // invitation would be gone while the inviter could go on writing.
    auto room = bobs_room(false);
    record_membership_and_account_data();
    auto client = client_;
    auto inviter = std::optional<std::string>(bob_.user_id);
    auto declined = run([client, room, inviter] { return decline_and_ignore(client, room, inviter); });
    ASSERT_TRUE(declined) << declined.error().display();
    EXPECT_EQ(membership(room, alice_), "leave");
    std::vector<std::string> writes;
    json ignored;
    for (const auto& r : recorded()) {
        // Reads are passed over, since the current list may be fetched before it is written; the
        // order of the writes is what counts.
        if (r["method"] == "GET") continue;
        writes.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
        if (r["path"].get<std::string>().ends_with("/m.ignored_user_list")) ignored = body_of(r);
    }
    const std::vector<std::string> expected = {
        "PUT " + kApi + "user/" + encode_segment(alice_) + "/account_data/m.ignored_user_list",
        "POST " + kApi + "rooms/" + encode_segment(room) + "/leave"};
    EXPECT_EQ(writes, expected);
    // The list is an object with the user ids as keys and an empty object for each, not an array
    // of ids.
    EXPECT_EQ(ignored, (json{{"ignored_users", {{bob_.user_id, json::object()}}}}));

    // Without an inviter it is a plain decline.
    auto other = bobs_room(false);
    // Throws away what was recorded while the second room was set up, so the count below is that
    // of the decline alone.
    recorded();
    auto plain = run([client, other] { return decline_and_ignore(client, other, std::nullopt); });
    ASSERT_TRUE(plain) << plain.error().display();
    auto sent = recorded();
    ASSERT_EQ(sent.size(), 1u) << sent.dump();
    EXPECT_EQ(sent[0]["path"], kApi + "rooms/" + encode_segment(other) + "/leave");
}

TEST_F(RoomsPeople, DeclineAndIgnoreChangesNothingWhenAStepBeforeTheLeaveFails) {
    auto room = bobs_room(false);
    record_membership_and_account_data();
    auto client = client_;
    struct Case {
        const char* what;
        std::string room;
        std::string inviter;
        std::string error;  // the outermost text; empty: the library's own
    };
    // The empty error text means that just the failure is checked and its wording is left to the
    // library. In the last two rows the room exists, so it is the inviter that stops the
    // operation.
    const std::vector<Case> cases = {
        // The room is looked up first: an unknown one costs the inviter nothing.
        {"unknown room", "!unknown:localhost", bob_.user_id, "комната не найдена"},
        {"inviter is no user id", room, "bob", ""},
        {"inviter is our own account", room, alice_, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto id = c.room;
        auto inviter = std::optional<std::string>(c.inviter);
        auto declined = run([client, id, inviter] { return decline_and_ignore(client, id, inviter); });
        ASSERT_FALSE(declined);
        if (!c.error.empty()) {
            EXPECT_EQ(declined.error().display(), c.error);
        }
        // Reading is allowed, as it changes nothing; any other method would be a trace left by a
        // failed operation.
        for (const auto& r : recorded()) EXPECT_EQ(r["method"], "GET") << r.dump();  // nothing written
        EXPECT_EQ(membership(room, alice_), "invite");
    }
    // 404 says that the list was never written, which is more than an empty list would show. It is
    // read with the token of alice's second session, straight from the server.
    EXPECT_EQ(server_.request("GET", ignored_list_path(), nullptr, alice2_.access_token).status, 404);

    // A refused leave after the ignore: the error, and the inviter stays ignored.
    inject("POST", kApi + "rooms/" + encode_segment(room) + "/leave", 403, "M_FORBIDDEN");
    auto inviter = std::optional<std::string>(bob_.user_id);
    auto declined = run([client, room, inviter] { return decline_and_ignore(client, room, inviter); });
    ASSERT_FALSE(declined);
    EXPECT_EQ(mx::http_of(declined.error())->errcode, "M_FORBIDDEN");
    EXPECT_EQ(membership(room, alice_), "invite");
    // The ignore is not taken back after the failed leave, so a second attempt meets an inviter
    // who is already ignored.
    auto list = call("GET", ignored_list_path(), nullptr, alice2_.access_token);
    EXPECT_TRUE(list["ignored_users"].contains(bob_.user_id));
}

// ---------------------------------------------------------------- people

TEST_F(RoomsPeople, SearchUsersGivesAtMostTwentyInTheServersOrder) {
    // Two users more than the limit. The zero in front keeps the names in the same order as text
    // and as numbers, so user00 to user19 are the twenty that are expected.
    for (int i = 0; i < 22; ++i)
        server_.register_user("user" + std::string(i < 10 ? "0" : "") + std::to_string(i), "pw");
    auto named = server_.login("user01", "pw");
    call("PUT", kApi + "profile/" + encode_segment(named.user_id) + "/displayname", {{"displayname", "Пётр"}},
         named.access_token);
    call("PUT", kApi + "profile/" + encode_segment(named.user_id) + "/avatar_url",
         {{"avatar_url", "mxc://localhost/petr"}}, named.access_token);
    // An empty display name must count as none and give the localpart user02, not an empty line in
    // the list.
    auto bare = server_.login("user02", "pw");
    call("PUT", kApi + "profile/" + encode_segment(bare.user_id) + "/displayname", {{"displayname", ""}},
         bare.access_token);

    record(kApi + "user_directory/");
    auto client = client_;
    auto found = run([client] { return search_users(client, "user"); });
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 20u);
    // The limit is also sent to the server, which is then free to do the cutting itself.
    EXPECT_EQ(body_of(recorded()[0]), (json{{"search_term", "user"}, {"limit", 20}}));
    EXPECT_EQ((*found)[0], (RoomMemberEntry{server_.user_id("user00"), "user00", std::nullopt, 3}));
    EXPECT_EQ((*found)[1], (RoomMemberEntry{named.user_id, "Пётр", "mxc://localhost/petr", 3}));
    EXPECT_EQ((*found)[2], (RoomMemberEntry{bare.user_id, "user02", std::nullopt, 3}));
    EXPECT_EQ((*found)[19].user_id, server_.user_id("user19"));

    // Set after the first search has been answered, so it meets the second one.
    inject("POST", kApi + "user_directory/search", 403, "M_FORBIDDEN");
    auto refused = run([client] { return search_users(client, "user"); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().front(), "user search");
}

TEST_F(RoomsPeople, OpenDirectChatCreatesOnceAndThenReusesTheChat) {
    // The same record covers the whole test: the first look must find one creation and the last
    // look none, neither for the reused chat nor for the malformed ids.
    record(kApi + "createRoom");
    auto client = client_;
    auto bob = bob_.user_id;
    auto created = run([client, bob] { return open_direct_chat(client, bob); });
    ASSERT_TRUE(created) << created.error().display();
    auto sent = recorded();
    ASSERT_EQ(sent.size(), 1u) << sent.dump();
    // The body carries neither a name nor a topic; the invitation and the direct flag go with the
    // creation, so no second request is needed for them.
    const json expected = {{"preset", "trusted_private_chat"},
                           {"visibility", "private"},
                           {"invite", json::array({bob})},
                           {"is_direct", true},
                           {"initial_state", json::array({mx::encryption_initial_state()})}};
    EXPECT_EQ(body_of(sent[0]), expected);
    EXPECT_EQ(membership(*created, bob), "invite");

    // Once the direct-chat list came back through sync, the chat is reused.
    ASSERT_TRUE(wait_until([&] {
        // A call made too early would find no direct chat and create a second room, so the test
        // waits until the client itself can name the room.
        return run([client, bob]() -> QCoro::Task<bool> {
            // The dereference is fine here because the id was issued by the server and parses.
            co_return client->get_dm_room(*mx::UserId::parse(bob)) != nullptr;
        });
    }));
    auto again = run([client, bob] { return open_direct_chat(client, bob); });
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(*again, *created);

    // Each of these lacks the sign in front, the server name, or both, and fails in the client
    // with the parse failure kept below the text for the user.
    for (const std::string word : {"bob", "bob:localhost", "@bob", ""}) {
        SCOPED_TRACE(word);
        auto bad = run([client, word] { return open_direct_chat(client, word); });
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().chain().front(), "неверный Matrix ID");
        EXPECT_GE(bad.error().chain().size(), 2u);
    }
    EXPECT_TRUE(recorded().empty());
}

TEST_F(RoomsPeople, InviteUserTriesEveryIdAndReportsEachFailure) {
    auto dave = server_.register_user("dave", "pw");
    auto client = client_;
    // Alice's own room, so she has the right to invite and every refusal below is one the test
    // arranged.
    CreateRoomParams params{"Приглашения", std::nullopt, std::nullopt, false, false};
    auto id = run([client, params] { return create_new_room(client, params); });
    ASSERT_TRUE(id) << id.error().display();
    auto room = room_of(*id);
    ASSERT_TRUE(room);
    record(kApi + "rooms/");

    // The result is the list of failures, so an empty list means success, also for an empty list
    // of ids, which sends nothing.
    auto invite = [&](std::vector<std::string> ids) { return run([room, ids] { return invite_user(room, ids); }); };
    EXPECT_TRUE(invite({}).empty());
    EXPECT_TRUE(recorded().empty());

    // The server refuses the first of two valid ids; the bare word never leaves the client.
    inject("POST", kApi + "rooms/" + encode_segment(*id) + "/invite", 403, "M_FORBIDDEN");
    auto failures = invite({carol_.user_id, "dave", dave.user_id, "@ghost:localhost"});
    // Four ids give three failures, listed in the order they were asked for; dave's invitation
    // works although the one before him was refused.
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0].user_id, carol_.user_id);
    // A failure is plain text with the whole chain in one line, ready to be shown: the context,
    // the server's message, its code and the status.
    EXPECT_EQ(failures[0].error, "invite: Injected refusal (M_FORBIDDEN, HTTP 403)");
    EXPECT_EQ(failures[1].user_id, "dave");
    EXPECT_FALSE(failures[1].error.empty());
    EXPECT_EQ(failures[2].user_id, "@ghost:localhost");
    EXPECT_NE(failures[2].error.find("M_NOT_FOUND"), std::string::npos) << failures[2].error;
    std::vector<std::string> asked;
    // Three requests for four ids: the bare word is turned down before anything is sent, while the
    // unknown ghost is well formed and has to be refused by the server.
    for (const auto& r : recorded()) asked.push_back(body_of(r)["user_id"].get<std::string>());
    EXPECT_EQ(asked, (std::vector<std::string>{carol_.user_id, dave.user_id, "@ghost:localhost"}));
    EXPECT_EQ(membership(*id, carol_.user_id), "");
    EXPECT_EQ(membership(*id, dave.user_id), "invite");

    // All through: no failures.
    EXPECT_TRUE(invite({carol_.user_id}).empty());
    EXPECT_EQ(membership(*id, carol_.user_id), "invite");

    // A connection cut under one invitation fails that one only.
    auto erin = server_.register_user("erin", "pw");
    // Here no answer comes at all, which takes a different path through the error handling than a
    // refusal with a status.
    inject_rule({{"method", "POST"},
                 {"path_prefix", kApi + "rooms/" + encode_segment(*id) + "/invite"},
                 {"count", 1},
                 {"drop_connection", true}});
    failures = invite({bob_.user_id, erin.user_id});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].user_id, bob_.user_id);
    // Just the context is compared, since the rest is the wording of the network layer.
    EXPECT_EQ(failures[0].error.rfind("invite: ", 0), 0u) << failures[0].error;
    EXPECT_EQ(membership(*id, bob_.user_id), "");
    EXPECT_EQ(membership(*id, erin.user_id), "invite");
}

TEST_F(RoomsPeople, MalformedAnswersAreFailuresNeverSuccess) {
    // A 200 whose body lacks or mistypes what the operation reads.
    struct Case {
        // The operation is a function without arguments so that calls with different result types
        // fit into one table; as_void drops the value and keeps the error.
        const char* what;
        std::string path;
        json body;
        std::function<kivo::Result<void>()> operation;
    };
    auto client = client_;
    auto public_room = create_room(bob_.access_token, {{"name", "Открытая"}, {"preset", "public_chat"}});
    // Takes a result of any type, which makes one helper enough for an id and for a list.
    auto as_void = [](auto result) -> kivo::Result<void> {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    const std::vector<Case> cases = {
        {"create without room id",
         kApi + "createRoom",
         {{"ok", true}},
         [&] {
             CreateRoomParams params{"Комната", std::nullopt, std::nullopt, false, false};
             return as_void(run([client, params] { return create_new_room(client, params); }));
         }},
        {"join with a numeric room id",
         kApi + "join/",
         {{"room_id", 5}},
         [&] { return as_void(run([client, public_room] { return join_room_by_address(client, public_room); })); }},
        {"search results not a list",
         kApi + "user_directory/search",
         {{"results", "nobody"}},
         [&] { return as_void(run([client] { return search_users(client, "bob"); })); }},
        {"search without results",
         kApi + "user_directory/search",
         {{"limited", false}},
         [&] { return as_void(run([client] { return search_users(client, "bob"); })); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No method is named in the rule, so the path alone decides. The status is 200 with an
        // empty error code, so nothing but the body can tell the client that the answer is of no
        // use.
        inject_rule({{"path_prefix", c.path}, {"count", 1}, {"status", 200}, {"errcode", ""}, {"extra", c.body}});
        auto result = c.operation();
        EXPECT_FALSE(result);
    }
    // The arranged answer took the place of the join, so the server has no membership: reporting
    // success there would have been wrong.
    EXPECT_EQ(membership(public_room, alice_), "");

    // Entries of a listing that are not users are left out; the rest is shown.
    inject_rule(
        {{"path_prefix", kApi + "user_directory/search"},
         {"count", 1},
         {"status", 200},
         {"errcode", ""},
         {"extra",
          {{"results",
            {{{"user_id", 5}}, {{"display_name", "без id"}}, {{"user_id", "@zoe:localhost"}, {"avatar_url", 3}}}},
           {"limited", false}}}});
    // Of the three entries one has a number for an id and one has no id, and both are dropped. The
    // third has a number for an avatar, which costs it the avatar but not its place, and its name
    // falls back to the localpart zoe.
    auto found = run([client] { return search_users(client, "zoe"); });
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, (std::vector<RoomMemberEntry>{{"@zoe:localhost", "zoe", std::nullopt, 3}}));

    // A server that ignores the limit still gives one page's worth.
    json many = json::array();
    // Twenty-five entries although the request asks for twenty, so the client has to cut the list
    // itself; the first ones stay and @u19 is the last.
    for (int i = 0; i < 25; ++i) many.push_back({{"user_id", "@u" + std::to_string(i) + ":localhost"}});
    inject_rule({{"path_prefix", kApi + "user_directory/search"},
                 {"count", 1},
                 {"status", 200},
                 {"errcode", ""},
                 {"extra", {{"results", many}, {"limited", false}}}});
    found = run([client] { return search_users(client, "u"); });
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->size(), 20u);
    EXPECT_EQ(found->back().user_id, "@u19:localhost");
}

TEST_F(RoomsPeople, MemberActionKicksAndBansWithTheReasonAsGiven) {
    auto client = client_;
    // The room is public so that bob and carol can join by plain requests without an invitation.
    CreateRoomParams params{"Модерация", std::nullopt, std::nullopt, true, false};
    auto id = run([client, params] { return create_new_room(client, params); });
    ASSERT_TRUE(id) << id.error().display();
    for (const auto* who : {&bob_, &carol_})
        call("POST", kApi + "join/" + encode_segment(*id), json::object(), who->access_token);
    auto room = room_of(*id);
    record(kApi + "rooms/");
    struct Case {
        const char* what;
        std::string user;
        std::optional<std::string> reason;
        bool ban;
        std::string path;
        json body;
        std::string after;
    };
    // A reason that was not given must be absent from the body, neither null nor an empty string.
    // The kick leaves the user in the state leave, from which a public room can be joined again,
    // and the ban in the state ban.
    const std::vector<Case> cases = {
        {"kick with reason",
         bob_.user_id,
         "спам",
         false,
         "/kick",
         {{"user_id", bob_.user_id}, {"reason", "спам"}},
         "leave"},
        {"ban without reason", carol_.user_id, std::nullopt, true, "/ban", {{"user_id", carol_.user_id}}, "ban"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto user = c.user;
        auto reason = c.reason;
        // The fields are copied into locals so that the lambda captures each by value and does not
        // depend on the table.
        bool ban = c.ban;
        auto done = run([room, user, reason, ban] { return member_action(room, user, reason, ban); });
        ASSERT_TRUE(done) << done.error().display();
        auto sent = recorded();
        ASSERT_EQ(sent.size(), 1u) << sent.dump();
        EXPECT_EQ(sent[0]["path"], kApi + "rooms/" + encode_segment(*id) + c.path);
        EXPECT_EQ(body_of(sent[0]), c.body);
        EXPECT_EQ(membership(*id, c.user), c.after);
    }

    // Not a user id: the parse failure, nothing sent.
    auto bad = run([room] { return member_action(room, "bob", std::nullopt, false); });
    ASSERT_FALSE(bad);
    EXPECT_TRUE(mx::is_kind(bad.error(), mx::ErrorKind::Identifier));
    EXPECT_TRUE(recorded().empty());

    // Without the right: the server's refusal, passed on.
    auto theirs = bobs_room(true);
    // Bob invites carol in his own room, where alice is an ordinary member without the right to
    // remove anyone.
    call("POST", kApi + "rooms/" + encode_segment(theirs) + "/invite", {{"user_id", carol_.user_id}},
         bob_.access_token);
    auto their_room = room_of(theirs);
    auto carol = carol_.user_id;
    auto refused = run([their_room, carol] { return member_action(their_room, carol, std::nullopt, false); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain().front(), "kick");
    // The client does not judge the right in advance: the request is sent, and the server's 403
    // comes back under the context of the action.
    EXPECT_EQ(mx::http_of(refused.error())->status, 403);
    EXPECT_EQ(membership(theirs, carol_.user_id), "invite");
}

TEST_F(RoomsPeople, CanInviteUsersFollowsTheInviteLevel) {
    auto client = client_;
    CreateRoomParams params{"Своя", std::nullopt, std::nullopt, false, false};
    // Alice made this room, so her own level is high enough whatever the invite level is.
    auto own = run([client, params] { return create_new_room(client, params); });
    ASSERT_TRUE(own) << own.error().display();
    auto can = [&](std::shared_ptr<mx::Room> room) { return run([room] { return can_invite_users(room); }); };
    EXPECT_TRUE(can(room_of(*own)));
    auto open = bobs_room(true);
    EXPECT_TRUE(can(room_of(open)));  // invite level 0 by default
    // Inviting now takes level 50, while alice has the default level 0 in bob's room. With the
    // room before, which differs in this setting alone, the two answers show that the level
    // decides.
    auto strict = bobs_room(true, {{"power_level_content_override", {{"invite", 50}}}});
    EXPECT_FALSE(can(room_of(strict)));
}

TEST_F(RoomsPeople, CanInviteUsersIsFalseWhenTheMembersCannotBeLoaded) {
    // Enough quiet members that lazy loading leaves the list short, so the check must ask the server.
    auto room = create_room(bob_.access_token, {{"name", "Толпа"}, {"preset", "public_chat"}});
    // Six quiet users, bob and alice make the eight members that are waited for below.
    for (int i = 0; i < 6; ++i) {
        auto u = server_.register_user("quiet" + std::to_string(i), "pw");
        call("POST", kApi + "join/" + encode_segment(room), json::object(), u.access_token);
    }
    // Their joins fall out of the window alice's first sync of the room shows.
    for (int i = 0; i < 25; ++i) {
        // Twenty-five messages after the joins push the member events out of the latest part of
        // the timeline. The number in the path is the transaction id and has to differ each time,
        // or the server would take a message for a repeat.
        call("PUT", kApi + "rooms/" + encode_segment(room) + "/send/m.room.message/q" + std::to_string(i),
             {{"msgtype", "m.text"}, {"body", "шум"}}, bob_.access_token);
    }
    auto client = client_;
    auto joined = run([client, room] { return join_room_by_address(client, room); });
    ASSERT_TRUE(joined) << joined.error().display();
    ASSERT_TRUE(client_sees(room, mx::RoomState::Joined));
    // The count tells the client that there are eight members while it holds fewer member events,
    // and that gap is what makes it ask for the list.
    ASSERT_TRUE(wait_until([&] { return room_of(room)->info()->joined_members_count == 8; }));
    record(kApi + "rooms/");
    // Ten refusals and not one, so that a repeated attempt cannot succeed and change the answer.
    inject("GET", kApi + "rooms/" + encode_segment(room) + "/members", 403, "M_FORBIDDEN", 10);
    auto r = room_of(room);
    // A failed load is answered with no and not with an error, so a caller cannot tell it from a
    // missing right.
    EXPECT_FALSE(run([r] { return can_invite_users(r); }));
    bool asked = false;
    for (const auto& req : recorded()) asked |= req["path"].get<std::string>().ends_with("/members");
    EXPECT_TRUE(asked);  // the answer came from a failed load, not from a level
}

}  // namespace
