/*
 * Feeds hand-built sync sections to a RoomData and checks the snapshot that compute_room_info
 * derives from it. Sections applied to the same room add up, so a test can play several syncs in
 * order. RoomData holds the state and recent events, while AccountContext brings the account's
 * side, such as push rules, direct chats and ignored users, so one room can give different
 * snapshots. Tests that use mx::Room must call refresh_info after changing its data, before they
 * read info().
 */
#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "matrix/client/room.h"
#include "matrix/client/room_data.h"

namespace {

using mx::json;
using mx::RoomData;
using mx::RoomState;

const std::string kMe = "@me:hs.org";
const std::string kRoom = "!r:hs.org";

// Without a state key the result is a message-like event; an empty string still makes it a state
// event, as the room name and encryption events need. The timestamp matters only to tests that
// check which event is latest, so the rest leave it at 1000.
json ev(std::string type, std::string sender, json content, std::optional<std::string> state_key = std::nullopt,
        std::int64_t ts = 1000) {
    // Shared by all tests in the process, so no two events get the same id and none is taken for a
    // repeat of another. The numbers depend on which tests ran before, so expectations read the id
    // from the event.
    static int n = 0;
    json e = {{"type", type},
              {"sender", sender},
              {"content", content},
              {"event_id", "$e" + std::to_string(++n)},
              {"origin_server_ts", ts}};
    if (state_key) e["state_key"] = *state_key;
    return e;
}

// The user is both sender and state key, even for an invite or a ban. Without a name the
// displayname key is left out altogether, which differs from an empty name.
json member(const std::string& user, const std::string& membership, std::optional<std::string> name = {}) {
    json c = {{"membership", membership}};
    if (name) c["displayname"] = *name;
    return ev("m.room.member", user, c, user);
}

// Starts from the default push rules with no direct chats and nobody ignored; tests change the
// returned copy when they need more.
mx::AccountContext account() {
    mx::AccountContext a;
    a.own_user_id = kMe;
    a.push_rule_set = mx::PushRuleSet::defaults(*mx::UserId::parse(kMe));
    return a;
}

// The user id is passed along so that the section can be read from the account's point of view.
// Passing an already used RoomData to apply_joined_room instead is how later syncs are played.
RoomData joined(json section) {
    RoomData room;
    room.room_id = kRoom;
    mx::apply_joined_room(room, section, kMe);
    return room;
}

TEST(RoomInfo, JoinedRoomFromSync) {
    json section = {
        {"summary",
         {{"m.heroes", {"@bob:hs.org", "@carol:hs.org"}},
          {"m.joined_member_count", 10},
          {"m.invited_member_count", 0}}},
        {"state",
         {{"events",
           {member(kMe, "join"), member("@bob:hs.org", "join", "Bob"), member("@carol:hs.org", "join", "Carol"),
            ev("m.room.tombstone", "@bob:hs.org", {{"replacement_room", "!new:hs.org"}}, ""),
            ev("m.room.encryption", "@bob:hs.org", {{"algorithm", "m.megolm.v1.aes-sha2"}}, "")}}}},
        {"timeline",
         {{"limited", true},
          {"prev_batch", "t1"},
          {"events",
           {ev("m.room.message", "@bob:hs.org", {{"body", "hi"}, {"msgtype", "m.text"}}, std::nullopt, 5000),
            ev("m.reaction", "@carol:hs.org", {{"m.relates_to", {{"rel_type", "m.annotation"}}}}, std::nullopt,
               6000)}}}},
        {"account_data",
         {{"events",
           {{{"type", "m.tag"}, {"content", {{"tags", {{"m.favourite", {{"order", 0.5}}}}}}}},
            {{"type", "m.marked_unread"}, {"content", {{"unread", true}}}}}}}},
        {"unread_notifications", {{"notification_count", 3}, {"highlight_count", 1}}},
    };
    auto info = mx::compute_room_info(joined(section), account());
    EXPECT_EQ(info.state, RoomState::Joined);
    // Ten joined and none invited, less the account itself and the two named heroes, leaves 10 - 1
    // - 2 = 7 others.
    EXPECT_EQ(info.display_name.text, "Bob, Carol and 7 others");
    ASSERT_EQ(info.heroes.size(), 2u);
    EXPECT_EQ(info.heroes[0].display_name, "Bob");
    EXPECT_EQ(info.joined_members_count, 10u);
    EXPECT_EQ(info.successor, "!new:hs.org");
    EXPECT_TRUE(info.is_encrypted());
    EXPECT_TRUE(info.is_favourite);
    EXPECT_TRUE(info.is_marked_unread);
    // The reaction is newer but never the latest event.
    auto* latest = std::get_if<mx::latest::Remote>(&info.latest_event);
    // Stops here when the variant holds something else, since the next lines read through the
    // pointer.
    ASSERT_NE(latest, nullptr);
    EXPECT_EQ(latest->event["content"]["body"], "hi");
    // This is the message's timestamp, not the reaction's 6000: the room's place in the list
    // follows the latest event.
    EXPECT_EQ(info.recency_stamp, 5000);
    // Encrypted room: the server cannot see the events, so the counts come from our own push
    // rule evaluation (Bob's message notifies, mentions nobody) and the gap makes them a floor.
    EXPECT_EQ(info.unread.notifications, 1u);
    EXPECT_EQ(info.unread.mentions, 0u);
    EXPECT_TRUE(info.unread.lower_bound);
    // The timeline brings a single message, yet three are expected, the same figure as the
    // server's notification_count. With a gap before the timeline, the events at hand cannot be
    // the whole count.
    EXPECT_EQ(info.unread.messages, 3u);
}

// The room's power levels follow its state: creators of version-12 rooms are above every level,
// older rooms without a power-levels event give their creator 100.
TEST(RoomInfo, PowerLevelsFollowTheRoomVersion) {
    struct Case {
        std::string version;
        bool with_levels;
        // An empty value means no limit, so it is distinct from level 0.
        std::optional<std::int64_t> bob, carol;
    };
    // Carol is named in additional_creators in all three rows, but that counts only in version 12;
    // in version 11 she gets 0. Bob's 50 in the levels event replaces the creator's 100 in version
    // 11, while in version 12 his standing as creator wins over the listed 50.
    const std::vector<Case> cases = {
        {"11", false, 100, 0},
        {"11", true, 50, 0},
        {"12", true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        json state = {ev("m.room.create", "@bob:hs.org",
                         {{"room_version", c.version}, {"additional_creators", {"@carol:hs.org"}}}, ""),
                      member(kMe, "join"), member("@bob:hs.org", "join")};
        if (c.with_levels)
            state.push_back(ev("m.room.power_levels", "@bob:hs.org", {{"users", {{"@bob:hs.org", 50}}}}, ""));
        auto info = mx::compute_room_info(joined({{"state", {{"events", state}}}}), account());
        // Both sides are optionals, so an expected empty value matches only an empty result and
        // not some very high number.
        EXPECT_EQ(info.power_levels.user_level("@bob:hs.org"), c.bob) << c.version << " " << c.with_levels;
        EXPECT_EQ(info.power_levels.user_level("@carol:hs.org"), c.carol) << c.version << " " << c.with_levels;
    }
}

// With every member known (the summary's counts are met) members() answers from the room state,
// filtered by membership and in user-id order.
TEST(RoomInfo, MembersFromKnownStateByFilter) {
    // The state holds two joined members and one invited, exactly the summary's 2 and 1. The left
    // and the banned member are not part of those counts. The events are listed out of order, with
    // @zed first, so the sorted results below cannot come from insertion order.
    json section = {
        {"summary", {{"m.joined_member_count", 2}, {"m.invited_member_count", 1}}},
        {"state",
         {{"events",
           {member("@zed:hs.org", "join"), member(kMe, "join"), member("@inv:hs.org", "invite"),
            member("@gone:hs.org", "leave"), member("@bad:hs.org", "ban")}}}},
    };
    mx::Room room({}, joined(section));
    room.refresh_info(account());
    struct Case {
        mx::MembershipFilter filter;
        std::vector<std::string> ids;
    };
    // Active is joined plus invited; those who left or were banned show up only under All.
    const std::vector<Case> cases = {
        {mx::MembershipFilter::All, {"@bad:hs.org", "@gone:hs.org", "@inv:hs.org", kMe, "@zed:hs.org"}},
        {mx::MembershipFilter::Active, {"@inv:hs.org", kMe, "@zed:hs.org"}},
        {mx::MembershipFilter::Joined, {kMe, "@zed:hs.org"}},
        {mx::MembershipFilter::Invited, {"@inv:hs.org"}},
    };
    for (const auto& c : cases) {
        // members() is a coroutine; waitFor runs an event loop until it has finished and hands
        // back its result.
        auto members = QCoro::waitFor(room.members(c.filter));
        ASSERT_TRUE(members) << members.error().display();
        // The order is kept on purpose: comparing the lists as they come checks the sorting as
        // well as the filter.
        std::vector<std::string> ids;
        for (const auto& m : *members) ids.push_back(m.user_id);
        EXPECT_EQ(ids, c.ids) << static_cast<int>(c.filter);
    }
}

TEST(RoomInfo, OwnReceiptAndOwnMessageAnchorUnreadMessages) {
    // The messages are named variables because the receipt further down has to quote the id that
    // m2 was given.
    auto m1 = ev("m.room.message", "@bob:hs.org", {{"body", "1"}});
    auto m2 = ev("m.room.message", "@bob:hs.org", {{"body", "2"}});
    auto m3 = ev("m.room.message", "@bob:hs.org", {{"body", "3"}});
    json section = {{"state", {{"events", {member(kMe, "join"), member("@bob:hs.org", "join")}}}},
                    {"timeline", {{"events", {m1, m2, m3}}}}};
    RoomData room = joined(section);
    // A receipt maps event id to receipt type to user. It points at the second message, so m1 and
    // m2 are read and m3 alone remains.
    json receipt = {
        {"ephemeral",
         {{"events", {{{"type", "m.receipt"}, {"content", {{m2["event_id"], {{"m.read", {{kMe, {{"ts", 1}}}}}}}}}}}}}}};
    mx::apply_joined_room(room, receipt, kMe);
    auto info = mx::compute_room_info(room, account());
    EXPECT_EQ(info.unread.messages, 1u);
    // The receipt's event is among those held and no gap was reported, so the count is exact.
    EXPECT_FALSE(info.unread.lower_bound);

    // The account's own message comes after m3 and counts as having read up to there, so the
    // unread count falls from 1 to 0 without a new receipt.
    json own = {{"timeline", {{"events", {ev("m.room.message", kMe, {{"body", "mine"}})}}}}};
    mx::apply_joined_room(room, own, kMe);
    EXPECT_EQ(mx::compute_room_info(room, account()).unread.messages, 0u);
}

// Push actions kept between snapshots give the counts a fresh evaluation gives, sync after sync,
// and new push rules (a new version) are applied to the events already counted.
TEST(RoomInfo, KeptPushActionsMatchAFreshEvaluation) {
    // The room is encrypted so that the counts come from evaluating the push rules here instead of
    // from the server's figures, which this test never supplies.
    json section = {{"state",
                     {{"events",
                       {member(kMe, "join"), member("@bob:hs.org", "join"),
                        ev("m.room.encryption", "@bob:hs.org", {{"algorithm", "m.megolm.v1.aes-sha2"}}, "")}}}}};
    mx::Room room({}, joined(section));
    mx::AccountContext ctx = account();
    struct Step {
        std::vector<std::string> bodies;  // new messages from Bob
        bool mute_all;                    // the master rule switched on (a new rule set)
        // Totals over all messages so far, not the step's own share.
        std::uint64_t notifications, mentions;
    };
    // "hi me" and "me again" contain the account's localpart and so count as mentions. Muting
    // brings both totals to 0, also for the message that arrives meanwhile. The last step adds
    // nothing but unmutes, so all four messages must be evaluated again: 4 notifications, 2 of
    // them mentions.
    const std::vector<Step> steps = {
        {{"hello", "hi me"}, false, 2, 1}, {{"again"}, false, 3, 1}, {{}, true, 0, 0},
        {{"me again"}, true, 0, 0},        {{}, false, 4, 2},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        json timeline = json::array();
        for (const auto& b : steps[i].bodies)
            timeline.push_back(ev("m.room.message", "@bob:hs.org", {{"msgtype", "m.text"}, {"body", b}}));
        // This changes the data behind the Room directly; its snapshot stays as it was until
        // refresh_info below.
        mx::apply_joined_room(room.data(), json{{"timeline", {{"events", timeline}}}}, kMe);
        // True only where the flag differs from the step before, here at steps 2 and 4. In the
        // other steps the version stays the same, so the kept push actions are put to use.
        if (steps[i].mute_all != (i > 0 && steps[i - 1].mute_all)) {
            // Only the master rule is given. The last step expects mentions again, which works
            // only if the default rules still apply beside it.
            json rules = {{"global",
                           {{"override",
                             {{{"rule_id", ".m.rule.master"},
                               {"default", true},
                               {"enabled", steps[i].mute_all},
                               {"conditions", json::array()},
                               {"actions", json::array()}}}}}}};
            ctx.push_rule_set = mx::PushRuleSet::from_account_data(rules, *mx::UserId::parse(kMe));
            // The version is what marks kept actions as out of date; a new rule set under the old
            // version could leave the counts as they were.
            ++ctx.push_rules_version;
        }
        room.refresh_info(ctx);
        // Works on the bare data, without what the Room has kept, and so serves as the reference
        // for the refreshed snapshot.
        const auto fresh = mx::compute_room_info(room.data(), ctx);
        EXPECT_EQ(room.info()->unread, fresh.unread) << "step " << i;
        EXPECT_EQ(room.info()->unread.notifications, steps[i].notifications) << "step " << i;
        EXPECT_EQ(room.info()->unread.mentions, steps[i].mentions) << "step " << i;
    }
}

// The very same section is applied twice, so the event ids match and the second pass must add
// nothing to the recent events or the unread count.
TEST(RoomInfo, ARepeatedResponseDoesNotDoubleCount) {
    json section = {{"state", {{"events", {member(kMe, "join"), member("@bob:hs.org", "join")}}}},
                    {"timeline",
                     {{"events",
                       {ev("m.room.message", "@bob:hs.org", {{"body", "1"}}),
                        ev("m.room.message", "@bob:hs.org", {{"body", "2"}})}}}}};
    RoomData room = joined(section);
    mx::apply_joined_room(room, section, kMe);
    EXPECT_EQ(room.recent.size(), 2u);
    EXPECT_EQ(mx::compute_room_info(room, account()).unread.messages, 2u);
}

TEST(RoomInfo, InviteUsesStrippedState) {
    RoomData room;
    room.room_id = kRoom;
    // Stripped events have no event id and no timestamp, so they are written out here instead of
    // being built with ev, which would add both.
    json inv = {{"invite_state",
                 {{"events",
                   {{{"type", "m.room.member"},
                     {"sender", "@bob:hs.org"},
                     {"state_key", kMe},
                     {"content", {{"membership", "invite"}, {"is_direct", true}}}},
                    {{"type", "m.room.member"},
                     {"sender", "@bob:hs.org"},
                     {"state_key", "@bob:hs.org"},
                     {"content", {{"membership", "join"}, {"displayname", "Bob"}}}}}}}}};
    mx::apply_invited_room(room, inv, kMe);
    // The inviter is the sender of the account's own member event, and is_direct comes from that
    // event's content, since this account context lists no direct chats. With no room name in the
    // stripped state, the name comes from Bob's member event.
    auto info = mx::compute_room_info(room, account());
    EXPECT_EQ(info.state, RoomState::Invited);
    EXPECT_TRUE(info.is_direct);
    EXPECT_EQ(info.inviter, "@bob:hs.org");
    EXPECT_EQ(info.display_name.text, "Bob");
    EXPECT_TRUE(std::holds_alternative<mx::latest::RemoteInvite>(info.latest_event));
}

TEST(RoomInfo, LeaveAndBanSetTheState) {
    struct Case {
        std::string membership;
        RoomState expected;
    };
    for (const auto& c : std::vector<Case>{{"leave", RoomState::Left}, {"ban", RoomState::Banned}}) {
        RoomData room = joined({{"state", {{"events", {member(kMe, "join")}}}}});
        // Both cases go through apply_left_room, so only the membership in the account's own
        // member event can tell Left from Banned. The event sits in the timeline and must still
        // update the state.
        json left = {{"timeline", {{"events", {member(kMe, c.membership)}}}}};
        mx::apply_left_room(room, left, kMe);
        EXPECT_EQ(mx::compute_room_info(room, account()).state, c.expected) << c.membership;
    }
}

TEST(RoomInfo, DirectChatsComeFromAccountData) {
    RoomData room = joined({{"state", {{"events", {member(kMe, "join"), member("@bob:hs.org", "join", "Bob")}}}}});
    auto a = account();
    // Account data maps a user to rooms, and invert_direct turns that into room to users. The key
    // that is no user id must be dropped, or it would show up in direct_targets beside Bob.
    a.direct_targets_by_room = mx::invert_direct(json{{"@bob:hs.org", {kRoom}}, {"not a user", {kRoom}}});
    auto info = mx::compute_room_info(room, a);
    EXPECT_TRUE(info.is_direct);
    EXPECT_EQ(info.direct_targets, std::vector<std::string>{"@bob:hs.org"});
    EXPECT_EQ(info.display_name.text, "Bob");
}

TEST(RoomInfo, HostileEventsAreDropped) {
    struct Case {
        std::string what;
        json event;
    };
    // At 70000 characters the body alone exceeds the limit of 65536 bytes for a whole event.
    json big = ev("m.room.message", "@bob:hs.org", {{"body", std::string(70000, 'x')}});
    json no_sender = ev("m.room.message", "@bob:hs.org", {{"body", "x"}});
    no_sender.erase("sender");
    json bad_sender = ev("m.room.message", "bob", {{"body", "x"}});
    json bad_id = ev("m.room.message", "@bob:hs.org", {{"body", "x"}});
    bad_id["event_id"] = "nope";
    // Starts as a message-like event with valid content; the number put in as state key is its one
    // flaw.
    json numeric_key = ev("m.room.name", "@bob:hs.org", {{"name", "x"}});
    numeric_key["state_key"] = 5;
    for (const auto& c : std::vector<Case>{{"big", big},
                                           {"no sender", no_sender},
                                           {"bad sender", bad_sender},
                                           {"bad id", bad_id},
                                           {"numeric state key", numeric_key}}) {
        // The section carries nothing but the bad event, so both containers stay empty only if the
        // event was neither kept as recent nor filed as state.
        RoomData room = joined({{"timeline", {{"events", {c.event}}}}});
        EXPECT_TRUE(room.recent.empty()) << c.what;
        EXPECT_TRUE(room.state.empty()) << c.what;
    }
}

TEST(RoomInfo, EventSizeLimitIsExact) {
    // Escaped characters count as they are sent: the limit is on the serialised event.
    for (std::size_t target : {std::size_t{65536}, std::size_t{65537}}) {
        json e = ev("m.room.message", "@bob:hs.org", {{"body", "quote\" and newline\n and \u0001 and ü"}, {"n", -12}});
        // An x is one byte in the text, so filling up with the difference lands exactly on the
        // target. The size is measured, not written down, because the event id grows with the
        // counter.
        std::string pad(target - e.dump().size(), 'x');
        e["content"]["body"] = e["content"]["body"].get<std::string>() + pad;
        ASSERT_EQ(e.dump().size(), target);
        RoomData room = joined({{"timeline", {{"events", {e}}}}});
        // 65536 bytes is still accepted; one more drops the event.
        EXPECT_EQ(room.recent.size(), target <= 65536 ? 1u : 0u) << target;
    }
}

// Counts arrive as JSON numbers of any size; parsed text keeps positive ones unsigned.
// The size check counts without serialising; on every kind of value it must agree with the
// library's compact text, byte for byte at the limit.
TEST(RoomInfo, EventSizeCountMatchesTheSerialisedText) {
    const std::vector<json> contents = {
        {{"body", "\b\f\n\r\t \" \\ / \u0001\u001f\u007f ü 😀"}},
        {{"n", 0}, {"neg", INT64_MIN}, {"big", UINT64_MAX}, {"t", true}, {"f", false}, {"z", nullptr}},
        {{"list", {1, "two", {{"three", json::array()}}, json::object(), -7}}, {"ratio", 0.25}},
        {{"nested", {{"a", {{"b", {{"c", std::string(1, '\0')}}}}}}}, {"\u0002key\"", "v"}},
    };
    for (const auto& content : contents) {
        for (std::size_t target : {std::size_t{65536}, std::size_t{65537}}) {
            json e = ev("m.room.message", "@bob:hs.org", content);
            // The empty pad goes in first so that its key, quotes and comma are already part of
            // the measured size; the filler then adds its own length and nothing else.
            e["content"]["pad"] = "";
            e["content"]["pad"] = std::string(target - e.dump().size(), 'x');
            ASSERT_EQ(e.dump().size(), target);
            // Asks the check directly, without a room, so a failure can only come from the size or
            // from this content.
            EXPECT_EQ(mx::event_acceptable(e), target <= 65536) << content.dump() << " " << target;
        }
    }
}

TEST(RoomInfo, SummaryCountsAreClampedNotWrapped) {
    struct Case {
        const char* count;
        std::optional<std::uint64_t> joined;
    };
    // The counts are JSON text because the parser decides the number's type. 9223372036854775808
    // is one more than INT64_MAX and would turn negative in a signed 64-bit value, so it is capped
    // there. A negative number or a string gives no count at all, which is not the same as 0.
    const Case cases[] = {
        {"7", 7u},
        {"18446744073709551615", static_cast<std::uint64_t>(INT64_MAX)},
        {"9223372036854775808", static_cast<std::uint64_t>(INT64_MAX)},
        {"-1", std::nullopt},
        {"\"7\"", std::nullopt},
    };
    for (const auto& c : cases) {
        RoomData room = joined(json::parse(std::string(R"({"summary":{"m.joined_member_count":)") + c.count + "}}"));
        EXPECT_EQ(room.summary.joined, c.joined) << c.count;
    }
}

TEST(RoomInfo, StoredRecordGivesTheSameSnapshot) {
    json section = {
        {"summary", {{"m.joined_member_count", 2}}},
        {"state",
         {{"events",
           {member(kMe, "join"), member("@bob:hs.org", "join", "Bob"),
            ev("m.room.name", "@bob:hs.org", {{"name", "Plans"}}, "")}}}},
        {"timeline", {{"limited", true}, {"events", {ev("m.room.message", "@bob:hs.org", {{"body", "x"}})}}}},
        {"unread_notifications", {{"notification_count", 4}}}};
    RoomData room = joined(section);
    // The state is a map from type to state key to event. A flat list is enough to rebuild it,
    // because an event carries both keys itself.
    std::vector<json> state;
    for (const auto& [type, keys] : room.state)
        for (const auto& [key, e] : keys) state.push_back(e);
    std::vector<json> rows(room.recent.begin(), room.recent.end());
    // Dumping and parsing sends the record through text, so a value that does not survive
    // serialising would show up. The recent events travel separately as rows, which is why the
    // record must not contain them.
    RoomData back = RoomData::from_record(kRoom, json::parse(room.to_record().dump()), state,
                                          mx::RecentEvents::from_stored(rows));
    EXPECT_FALSE(room.to_record().contains("recent"));
    EXPECT_EQ(mx::compute_room_info(back, account()), mx::compute_room_info(room, account()));
    // The comparison above would also hold if both sides had lost the name; this pins it to the
    // real one.
    EXPECT_EQ(mx::compute_room_info(back, account()).display_name.text, "Plans");
}

// A contact who changes name or avatar shares many rooms: none of them may take that as news.
TEST(RoomInfo, ProfileOnlyChangesAreNoLatestEvent) {
    struct Case {
        const char* what;
        json prev;  // unsigned.prev_content; null: none
        json now;
        bool latest;
    };
    // Only a join that follows a join is a mere profile change. Coming from leave or invite, going
    // to leave, or having no previous content to compare with counts as news.
    const Case cases[] = {
        {"new name",
         {{"membership", "join"}, {"displayname", "Bob"}},
         {{"membership", "join"}, {"displayname", "B"}},
         false},
        {"new avatar", {{"membership", "join"}}, {{"membership", "join"}, {"avatar_url", "mxc://hs.org/a"}}, false},
        {"joined", {{"membership", "leave"}}, {{"membership", "join"}, {"displayname", "Bob"}}, true},
        {"accepted invite", {{"membership", "invite"}}, {{"membership", "join"}}, true},
        {"left", {{"membership", "join"}, {"displayname", "Bob"}}, {{"membership", "leave"}}, true},
        {"joined, no previous content", nullptr, {{"membership", "join"}}, true},
    };
    for (const auto& c : cases) {
        // At 9000 the change is newer than the message at 5000 and comes last in the timeline, so
        // the message can be the latest event only if the change was passed over.
        json change = ev("m.room.member", "@bob:hs.org", c.now, "@bob:hs.org", 9000);
        if (!c.prev.is_null()) change["unsigned"] = {{"prev_content", c.prev}};
        json message = ev("m.room.message", "@carol:hs.org", {{"body", "hi"}, {"msgtype", "m.text"}}, std::nullopt,
                          5000);
        // Bob's earlier membership is not in the state, so prev_content is the only hint of what
        // he was before.
        json section = {{"state", {{"events", {member(kMe, "join")}}}}, {"timeline", {{"events", {message, change}}}}};
        auto info = mx::compute_room_info(joined(section), account());
        const auto* latest = std::get_if<mx::latest::Remote>(&info.latest_event);
        ASSERT_TRUE(latest) << c.what;
        EXPECT_EQ(latest->event["event_id"], (c.latest ? change : message)["event_id"]) << c.what;
        EXPECT_EQ(info.recency_stamp, c.latest ? 9000 : 5000) << c.what;
    }
}

// Only a message of its own is news: a relation (a vote, a poll's end, an edit, a reaction), plain
// or with its relation beside the ciphertext, leaves the latest event where it was; a thread reply
// and a reply are messages.
TEST(RoomInfo, RelationsAreNoLatestEvent) {
    // Content that relates to another event, with the kind given by the caller; an unknown kind is
    // treated as a relation too.
    auto rel = [](const char* type) { return json{{"m.relates_to", {{"rel_type", type}, {"event_id", "$m"}}}}; };
    json encrypted = {{"algorithm", "m.megolm.v1.aes-sha2"}, {"ciphertext", "AAAA"}, {"session_id", "s"}};
    // Takes the first object by value, so the shared encrypted content stays as it is from row to
    // row. A key present in both takes the second object's value.
    auto with = [](json a, const json& b) {
        a.update(b);
        return a;
    };
    struct Case {
        const char* what;
        std::string type;
        json content;
        bool latest;
    };
    const Case cases[] = {
        {"encrypted vote", "m.room.encrypted", with(encrypted, rel("m.reference")), false},
        {"encrypted edit", "m.room.encrypted", with(encrypted, rel("m.replace")), false},
        {"encrypted reaction", "m.room.encrypted", with(encrypted, rel("m.annotation")), false},
        {"encrypted relation of an unknown kind", "m.room.encrypted", with(encrypted, rel("org.example.x")), false},
        {"encrypted thread reply", "m.room.encrypted", with(encrypted, rel("m.thread")), true},
        {"encrypted reply", "m.room.encrypted",
         with(encrypted, {{"m.relates_to", {{"m.in_reply_to", {{"event_id", "$m"}}}}}}), true},
        // A relation that is no relation leaves a message of its own, as the timeline shows it.
        {"encrypted, relation a string", "m.room.encrypted", with(encrypted, {{"m.relates_to", "m.replace"}}), true},
        {"encrypted, relation a list", "m.room.encrypted",
         with(encrypted, {{"m.relates_to", json::array({"m.replace", "$m"})}}), true},
        {"encrypted, relation kind a number", "m.room.encrypted",
         with(encrypted, {{"m.relates_to", {{"rel_type", 7}, {"event_id", "$m"}}}}), true},
        {"encrypted, relation kind null", "m.room.encrypted",
         with(encrypted, {{"m.relates_to", {{"rel_type", nullptr}, {"event_id", "$m"}}}}), true},
        {"plain edit, relation kind a number",
         "m.room.message",
         {{"body", "* hi"}, {"msgtype", "m.text"}, {"m.relates_to", {{"rel_type", 7}, {"event_id", "$m"}}}},
         true},
        {"plain vote", "org.matrix.msc3381.poll.response",
         with({{"org.matrix.msc3381.poll.response", {{"answers", {"a1"}}}}}, rel("m.reference")), false},
        {"plain poll end", "org.matrix.msc3381.poll.end",
         with({{"org.matrix.msc1767.text", "end"}}, rel("m.reference")), false},
    };
    for (const auto& c : cases) {
        json message = ev("m.room.message", "@carol:hs.org", {{"body", "hi"}, {"msgtype", "m.text"}}, std::nullopt,
                          5000);
        // Newer than the message and sent by the account itself, so neither its age nor its place
        // keeps it from being the latest event.
        json relation = ev(c.type, kMe, c.content, std::nullopt, 9000);
        json section = {{"state", {{"events", {member(kMe, "join")}}}},
                        {"timeline", {{"events", {message, relation}}}}};
        auto info = mx::compute_room_info(joined(section), account());
        const auto* latest = std::get_if<mx::latest::Remote>(&info.latest_event);
        ASSERT_TRUE(latest) << c.what;
        EXPECT_EQ(latest->event["event_id"], (c.latest ? relation : message)["event_id"]) << c.what;
    }
}

// A member can push every message out of the recent window with reactions or edits; the room
// keeps its latest message as its preview and its place in the list, through later syncs, a
// stored record, a gap, the message's own edits and its redaction, until a newer message comes.
TEST(RoomInfo, LatestMessageOutlivesAFloodOfRelations) {
    const std::string bob = "@bob:hs.org", eve = "@eve:hs.org";
    // Timestamps start at 6000, after the message's 5000, so a reaction would win if age alone
    // decided. The number also serves as the reaction's key, which keeps the reactions distinct.
    auto reaction = [&](const json& target, int i) {
        return ev("m.reaction", eve,
                  {{"m.relates_to",
                    {{"rel_type", "m.annotation"}, {"event_id", target["event_id"]}, {"key", std::to_string(i)}}}},
                  std::nullopt, 6000 + i);
    };
    auto sync = [](RoomData& room, std::vector<json> events, bool limited = false) {
        json timeline = {{"events", std::move(events)}};
        if (limited) timeline["limited"] = true;
        mx::apply_joined_room(room, {{"timeline", timeline}}, kMe);
    };
    // Rebuilds the room from what would be stored: the record as text, the state as a list and the
    // recent events as rows. The kept message has left those rows, so it can come back only
    // through the record.
    auto through_record = [](const RoomData& room) {
        std::vector<json> state;
        for (const auto& [type, keys] : room.state)
            for (const auto& [key, e] : keys) state.push_back(e);
        std::vector<json> rows(room.recent.begin(), room.recent.end());
        return RoomData::from_record(kRoom, json::parse(room.to_record().dump()), state,
                                     mx::RecentEvents::from_stored(rows));
    };
    struct Case {
        const char* what;
        // After the message and a flood of 150 reactions in syncs of 30.
        std::function<void(RoomData&, const json& message)> then;
        std::string body;  // of the latest event; empty: none
        std::int64_t ts;
    };
    const Case cases[] = {
        {"flood alone", [](RoomData&, const json&) {}, "hi", 5000},
        {"through the stored record", [&](RoomData& r, const json&) { r = through_record(r); }, "hi", 5000},
        {"a gap of reactions only",
         [&](RoomData& r, const json& m) {
             // The two reactions come in a limited timeline, so the gap itself must not cost the
             // room its kept message.
             sync(r, {reaction(m, 900), reaction(m, 901)}, true);
         },
         "hi", 5000},
        {"an edit of it arrives",
         [&](RoomData& r, const json& m) {
             // The preview takes the text of m.new_content and not the fallback "* fixed", while
             // the timestamp stays at 5000: an edit changes what is shown but does not move the
             // room up.
             sync(r, {ev("m.room.message", bob,
                         {{"body", "* fixed"},
                          {"m.new_content", {{"body", "fixed"}, {"msgtype", "m.text"}}},
                          {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", m["event_id"]}}}},
                         std::nullopt, 7000)});
         },
         "fixed", 5000},
        {"it is redacted",
         [&](RoomData& r, const json& m) {
             // The message stays the latest event with its content gone, so the body is empty and
             // the room keeps its place at 5000.
             sync(r, {ev("m.room.redaction", bob, {{"redacts", m["event_id"]}}, std::nullopt, 7000)});
             // Going through the record shows that the redacted form is the one stored, and the
             // old text does not return on loading.
             r = through_record(r);
         },
         "", 5000},
        // A member's malformed redaction names no event: nothing of the kept message goes.
        {"a redaction with no target",
         [&](RoomData& r, const json&) { sync(r, {ev("m.room.redaction", eve, json::object(), std::nullopt, 7000)}); },
         "hi", 5000},
        {"a redaction whose target is a number",
         [&](RoomData& r, const json&) {
             sync(r, {ev("m.room.redaction", eve, {{"redacts", 7}}, std::nullopt, 7000)});
             r = through_record(r);
         },
         "hi", 5000},
        {"a newer message comes",
         [&](RoomData& r, const json&) {
             sync(r, {ev("m.room.message", bob, {{"body", "next"}, {"msgtype", "m.text"}}, std::nullopt, 8000)});
         },
         "next", 8000},
    };
    for (const auto& c : cases) {
        RoomData room = joined({{"state", {{"events", {member(kMe, "join"), member(bob, "join", "Bob")}}}}});
        json message = ev("m.room.message", bob, {{"body", "hi"}, {"msgtype", "m.text"}}, std::nullopt, 5000);
        // The message gets a sync of its own, before the flood, so it is the room's latest event
        // before anything can push it out.
        sync(room, {message});
        for (int s = 0; s < 5; ++s) {
            std::vector<json> flood;
            // s * 30 + i runs from 0 to 149 over the five syncs, so no reaction key repeats.
            for (int i = 0; i < 30; ++i) flood.push_back(reaction(message, s * 30 + i));
            sync(room, flood);
        }
        c.then(room, message);
        auto info = mx::compute_room_info(room, account());
        const auto* latest = std::get_if<mx::latest::Remote>(&info.latest_event);
        ASSERT_TRUE(latest) << c.what;
        EXPECT_EQ(latest->event["content"].value("body", ""), c.body) << c.what;
        EXPECT_EQ(latest->ts, c.ts) << c.what;
        EXPECT_EQ(info.recency_stamp, c.ts) << c.what;
        // Kept only while the window has no message of its own.
        EXPECT_EQ(room.to_record().contains("latest_kept"), c.ts == 5000) << c.what;
    }
    // The kept message of a sender later ignored is no latest event.
    RoomData room = joined({{"state", {{"events", {member(kMe, "join")}}}}});
    json message = ev("m.room.message", bob, {{"body", "hi"}, {"msgtype", "m.text"}}, std::nullopt, 5000);
    sync(room, {message});
    std::vector<json> flood;
    for (int i = 0; i < 120; ++i) flood.push_back(reaction(message, i));
    sync(room, flood);
    auto ignoring = account();
    // Bob is ignored only after the room has taken in his message, so the filter has to act when
    // the snapshot is computed. The room then has no latest event; it does not fall back to one of
    // Eve's reactions.
    ignoring.ignored_users.insert(bob);
    EXPECT_TRUE(std::holds_alternative<mx::latest::None>(mx::compute_room_info(room, ignoring).latest_event));
    // A stored record whose kept event is not an event leaves the room without one.
    json record = room.to_record();
    record["latest_kept"] = "not an event";
    EXPECT_FALSE(RoomData::from_record(kRoom, record, {}).latest_kept);
}

// A section's timeline events taken out of it apply as the section itself does; a section of
// the wrong shape gives no events and is left as it was.
TEST(RoomInfo, TakenTimelineEventsApplyAsTheSection) {
    json message = ev("m.room.message", "@bob:hs.org", {{"body", "hi"}, {"msgtype", "m.text"}});
    json name = ev("m.room.name", "@bob:hs.org", {{"name", "Plans"}}, "");
    // In turn: a section that is a list, a timeline that is a string, events that are an object, a
    // timeline that is a list, and null.
    const json wrong[] = {
        json::array({1}),
        {{"timeline", "events"}},
        {{"timeline", {{"events", {{"type", "m.room.message"}}}}}},
        {{"timeline", json::array({message})}},
        json(nullptr),
    };
    for (const auto& w : wrong) {
        // Taking events changes the section it is given, so it works on a copy and the original
        // stays for comparison.
        json section = w;
        EXPECT_TRUE(mx::take_timeline_events(section).empty()) << w.dump();
        EXPECT_EQ(section, w);
    }
    // The 7 in the middle is no event. It still takes up a place in the taken list, which is why
    // the message sits at index 2 there but at index 1 among the accepted events.
    json section = {{"state", {{"events", {member(kMe, "join"), member("@bob:hs.org", "join", "Bob")}}}},
                    {"timeline", {{"events", {name, 7, message}}}}};
    RoomData copied;
    copied.room_id = kRoom;
    const auto from_section = mx::apply_joined_room(copied, section, kMe);
    // A second copy, since the section applied above has to stay whole for the comparison.
    json taken_from = section;
    const auto taken = mx::take_timeline_events(taken_from);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(*taken[0], name);
    EXPECT_EQ(*taken[2], message);
    RoomData moved;
    moved.room_id = kRoom;
    // The section has given up its timeline events by now, so they are passed in through the last
    // argument.
    const auto from_taken = mx::apply_joined_room(moved, taken_from, kMe, nullptr, &taken);
    // The bad entry must be counted the same way on both paths.
    EXPECT_EQ(from_taken.dropped, from_section.dropped);
    ASSERT_EQ(from_taken.accepted_timeline.size(), 2u);
    EXPECT_EQ(from_taken.accepted_timeline[1].get(), taken[2].get());  // the room holds the taken event itself
    EXPECT_EQ(mx::compute_room_info(moved, account()), mx::compute_room_info(copied, account()));
    EXPECT_EQ(mx::compute_room_info(moved, account()).display_name.text, "Plans");
}

// Copies of a room's recent events share their storage until one changes: whatever is done to
// one copy (appends, the oldest leaving, a redaction, a copy over it) never shows in another,
// across the storage's block boundaries, and each reads as a plain list of what it was given.
TEST(RoomInfo, RecentEventCopiesStayApart) {
    struct Copy {
        mx::RecentEvents events;
        // A plain list put through the same operations as events; being a vector, it shares
        // nothing with the other copies.
        std::vector<json> model;
        // How many of the window's oldest events are counted but not loaded.
        std::size_t not_held = 0;
    };
    std::vector<json> stored;
    for (int i = 0; i < 3; ++i) stored.push_back(ev("m.room.message", "@bob:hs.org", {{"body", "s"}}));
    std::array<Copy, 3> copies;
    // The window is 5 events long but only 3 are given, so 2 are counted as not held. The other
    // two copies start empty.
    copies[0] = {mx::RecentEvents::from_stored(stored, 5), stored, 2};
    // A fixed seed makes the sequence of operations the same on every run, so a reported step can
    // be reached again.
    std::mt19937 rng(23);
    // Looks at all three copies, not just the one that changed, because a write leaking through
    // shared storage shows up in the others.
    auto check = [&](int step) {
        for (std::size_t c = 0; c < copies.size(); ++c) {
            const auto& [events, model, not_held] = copies[c];
            ASSERT_EQ(events.size(), model.size()) << "step " << step << " copy " << c;
            ASSERT_EQ(events.window_size(), model.size() + not_held) << "step " << step << " copy " << c;
            for (std::size_t i = 0; i < model.size(); ++i) {
                ASSERT_EQ(events[i], model[i]) << "step " << step << " copy " << c << " event " << i;
                ASSERT_EQ(events.event_id(i), model[i]["event_id"].get<std::string>());
            }
            ASSERT_TRUE(std::equal(events.rbegin(), events.rend(), model.rbegin(), model.rend()));
        }
    };
    for (int step = 0; step < 600; ++step) {
        Copy& c = copies[rng() % copies.size()];
        // Out of ten: five append, two drop the oldest, one redacts, one copies, and the last
        // clears one time in eight. Appends outnumber removals so that the lists grow past block
        // boundaries.
        const auto roll = rng() % 10;
        if (roll < 5) {
            json e = ev("m.room.message", "@bob:hs.org", {{"body", std::to_string(step)}});
            c.events.push_back(e);
            c.model.push_back(e);
        } else if (roll < 7) {
            c.events.pop_front();
            // The events not held are the oldest, so they leave first: from 3 held and 2 not, two
            // calls shrink only the window size, and the third removes a real event. On an empty
            // list the call changes nothing.
            if (c.not_held > 0) --c.not_held;
            else if (!c.model.empty()) c.model.erase(c.model.begin());
        } else if (roll < 8 && !c.model.empty()) {
            // Taken by value, because the entry in the model is overwritten below while the target
            // is still being compared.
            const json target = c.model[rng() % c.model.size()];
            json redaction = ev("m.room.redaction", "@bob:hs.org", {{"redacts", target["event_id"]}});
            c.events.apply_redaction(redaction);
            json redacted = target;
            redacted["content"] = json::object();
            // An event already redacted can be picked again; the later redaction then replaces the
            // earlier one here, and the copy has to do the same.
            redacted["unsigned"] = {{"redacted_because", redaction}};
            std::replace(c.model.begin(), c.model.end(), target, redacted);
        } else if (roll < 9) {
            // The source may be the same copy, so assigning to itself is covered too. With nothing
            // to redact, a roll of 7 also ends up here.
            c = copies[rng() % copies.size()];
        } else if (rng() % 8 == 0) {
            c.events.clear();
            c.model.clear();
            c.not_held = 0;
        }
        check(step);
        // A failed ASSERT inside the lambda leaves only the lambda, so the loop has to stop itself
        // or it would report the same fault at later steps.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
