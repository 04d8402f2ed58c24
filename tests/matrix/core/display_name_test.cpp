/*
 * Checks how names are chosen for members and for rooms. Member tests build one MemberNames from a
 * whole member list, since whether a name is ambiguous depends on everyone else in it. Room tests
 * fill a RoomNameInputs, directly or from the stripped state of an invite, and pass it to
 * compute_room_display_name, which tries the room name, then the alias, then a name made from
 * members, and finally an "Empty Room" text. The last test covers the joining of names into a
 * phrase by itself.
 */
#include <gtest/gtest.h>

#include "matrix/core/display_name.h"

namespace mx {
namespace {

// The parse result is dereferenced unchecked, so pass only valid user ids.
UserId U(std::string_view s) { return *UserId::parse(s); }
const UserId kMe = U("@me:example.org");

// A missing name (nullopt) and a blank one are different inputs, though the table below expects
// the same fallback for both.
MemberInfo member(std::string_view id, std::optional<std::string> name, Membership m = Membership::Join) {
    return {U(id), std::move(name), m};
}

TEST(MemberNames, DisambiguationTable) {
    // Alice is held by a joined and an invited user, while Bob is held by one joined user and one
    // who left. Those two pairs decide which names need a suffix.
    const MemberNames names({
        member("@me:example.org", "Me"),
        member("@alice:example.org", "Alice"),
        member("@alice2:example.org", "Alice", Membership::Invite),
        member("@bob:example.org", "Bob"),
        member("@oldbob:example.org", "Bob", Membership::Leave),
        member("@carol:example.org", std::nullopt),
        member("@dave:example.org", "   "),
        member("@gone:example.org", "Gone", Membership::Leave),
    });
    struct Case {
        std::string user, plain, disambiguated;
    };
    // Only joined and invited users make a name ambiguous. Bob stays plain because his namesake
    // has left, yet the namesake gets a suffix because an active member holds the name. Gone has
    // left too, but nobody active uses that name, so it stays plain. A user without a usable name
    // is shown by id, and the id gets no suffix since it is already unique.
    const std::vector<Case> cases = {
        {"@alice:example.org", "Alice", "Alice (@alice:example.org)"},  // shared with an invitee
        {"@alice2:example.org", "Alice", "Alice (@alice2:example.org)"},
        {"@bob:example.org", "Bob", "Bob"},                           // the namesake has left
        {"@oldbob:example.org", "Bob", "Bob (@oldbob:example.org)"},  // left, name taken by a member
        {"@carol:example.org", "@carol:example.org", "@carol:example.org"},
        {"@dave:example.org", "@dave:example.org", "@dave:example.org"},  // blank name is not usable
        {"@gone:example.org", "Gone", "Gone"},
        {"@stranger:example.org", "@stranger:example.org", "@stranger:example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(names.display_name(U(c.user)), c.plain);
        EXPECT_EQ(names.disambiguated_name(U(c.user)), c.disambiguated);
    }
}

TEST(RoomDisplayName, Table) {
    using K = RoomDisplayNameKind;
    // Our own user is put first in every list built here, so each row also checks that we are not
    // counted or named as one of the others. Despite the name, the members passed in may be
    // invited or have left.
    auto joined = [](std::initializer_list<MemberInfo> others) {
        std::vector<MemberInfo> v{member("@me:example.org", "Me")};
        v.insert(v.end(), others);
        return v;
    };
    struct Case {
        std::string name;
        RoomNameInputs in;
        RoomDisplayName expected;
    };
    // Name, alias, heroes and counts keep their defaults, so a row built from this alone must work
    // everything out from the member list.
    auto base = [&](std::vector<MemberInfo> members) {
        RoomNameInputs in;
        in.own_user_id = kMe;
        in.members = std::move(members);
        return in;
    };
    // The inputs are taken by value, so a change made for one row does not leak into the shared dm
    // or ten used by others.
    auto with = [](RoomNameInputs in, auto&& f) {
        f(in);
        return in;
    };
    const auto dm = joined({member("@bob:example.org", "Bob")});
    std::vector<MemberInfo> ten = joined({member("@alice:example.org", "Alice"), member("@bob:example.org", "Bob")});
    // Seven more members bring the list to ten: ourselves, Alice, Bob and these. They all share
    // the name "Z", which does not matter because they are only counted, not named.
    for (int i = 0; i < 7; ++i) ten.push_back(member("@z" + std::to_string(i) + ":example.org", "Z"));

    // Without heroes, up to five members are named, in sorted order whatever the input order:
    // seven others give "A, B, C, D, E and 2 others". Without counts, the totals come from the
    // list: three members minus ourselves minus one hero leaves "1 other". When nobody else is
    // present but former members are known, the result is EmptyWas and names them; with left set,
    // the members who left are used even without heroes.
    const std::vector<Case> cases = {
        {"room name",
         with(base(dm),
              [](auto& in) {
                  // Both name and alias are set, so the result shows that the name has priority.
                  in.name = "Team";
                  in.canonical_alias = "#team:example.org";
              }),
         {K::Named, "Team"}},
        {"empty name falls to alias",
         with(base(dm),
              [](auto& in) {
                  // An empty name counts as no name, so it must not produce a blank title.
                  in.name = "";
                  in.canonical_alias = "#team:example.org";
              }),
         {K::Aliased, "#team:example.org"}},
        {"invalid alias ignored",
         with(base(dm), [](auto& in) { in.canonical_alias = "team"; }),
         {K::Calculated, "Bob"}},
        {"dm with bob", base(dm), {K::Calculated, "Bob"}},
        {"two others",
         base(joined({member("@bob:example.org", "Bob"), member("@alice:example.org", "Alice")})),
         {K::Calculated, "Alice and Bob"}},
        {"three others by user id",
         base(joined(
             {member("@c:example.org", "Carol"), member("@b:example.org", "Bob"), member("@a:example.org", "Al")})),
         {K::Calculated, "Al, Bob and Carol"}},
        {"summary heroes and counts",
         with(base(ten),
              [](auto& in) {
                  // The summary counts include us: 10 joined + 0 invited - 1 for ourselves - 2
                  // heroes leaves "7 others".
                  in.heroes = std::vector<UserId>{U("@alice:example.org"), U("@bob:example.org")};
                  in.joined_count = 10;
                  in.invited_count = 0;
              }),
         {K::Calculated, "Alice, Bob and 7 others"}},
        {"one other left over",
         with(base(joined({member("@a:example.org", "A"), member("@b:example.org", "B")})),
              [](auto& in) { in.heroes = std::vector<UserId>{U("@a:example.org")}; }),
         {K::Calculated, "A and 1 other"}},
        {"fallback heroes capped at five",
         base(
             joined({member("@a:x.org", "A"), member("@b:x.org", "B"), member("@c:x.org", "C"), member("@d:x.org", "D"),
                     member("@e:x.org", "E"), member("@f:x.org", "F"), member("@g:x.org", "G")})),
         {K::Calculated, "A, B, C, D, E and 2 others"}},
        {"invited members count",
         base(joined({member("@bob:example.org", "Bob", Membership::Invite)})),
         {K::Calculated, "Bob"}},
        {"alone", base(joined({})), {K::Empty, "Empty Room"}},
        {"alone, others left",
         with(base(joined({member("@bob:example.org", "Bob", Membership::Leave)})),
              [](auto& in) { in.heroes = std::vector<UserId>{U("@bob:example.org")}; }),
         {K::EmptyWas, "Empty Room (was Bob)"}},
        {"we left, last members named",
         with(base({member("@me:example.org", "Me", Membership::Leave),
                    member("@bob:example.org", "Bob", Membership::Leave),
                    member("@al:example.org", "Al", Membership::Leave)}),
              [](auto& in) { in.left = true; }),
         {K::EmptyWas, "Empty Room (was Al and Bob)"}},
        {"ambiguous hero names",
         base(joined({member("@a:example.org", "Sam"), member("@b:example.org", "Sam")})),
         {K::Calculated, "Sam (@a:example.org) and Sam (@b:example.org)"}},
        {"hero without member event",
         with(base(joined({})),
              [](auto& in) {
                  // A hero we have no member data for is shown by user id. The count gives 2 - 1 -
                  // 1 = 0, so no "others" are added.
                  in.heroes = std::vector<UserId>{U("@x:example.org")};
                  in.joined_count = 2;
              }),
         {K::Calculated, "@x:example.org"}},
        {"empty summary heroes fall back to members",
         with(base(dm),
              [](auto& in) {
                  // An empty hero list is handled like an absent one. Taking it literally would
                  // leave a two-person room without a name.
                  in.heroes = std::vector<UserId>{};
                  in.joined_count = 2;
              }),
         {K::Calculated, "Bob"}},
        {"counts but nobody known",
         with(base(joined({})),
              [](auto& in) {
                  // The count says three others exist, but none of them can be named, so the room
                  // is called empty instead of showing a bare number.
                  in.heroes = std::vector<UserId>{};
                  in.joined_count = 4;
              }),
         {K::Empty, "Empty Room"}},
        {"our own id in heroes is skipped",
         with(base(dm),
              [](auto& in) {
                  // If our own id were kept, the chat would be named after us as well as Bob.
                  in.heroes = std::vector<UserId>{kMe, U("@bob:example.org")};
              }),
         {K::Calculated, "Bob"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The streamed part runs only on failure. It prints the text that was computed, so a
        // mismatch can be read at once.
        EXPECT_EQ(compute_room_display_name(c.in), c.expected) << compute_room_display_name(c.in).text;
    }
}

TEST(RoomDisplayName, InviteFromStrippedState) {
    // In an invite, our own member event carries the invite and its sender is the inviter. Here
    // the inviter's own event is present too and supplies the name "Bob".
    const json plain = json::parse(R"([
        {"type":"m.room.member","state_key":"@me:example.org","sender":"@bob:example.org",
         "content":{"membership":"invite"}},
        {"type":"m.room.member","state_key":"@bob:example.org","sender":"@bob:example.org",
         "content":{"membership":"join","displayname":"Bob"}}
    ])");
    EXPECT_EQ(compute_room_display_name(room_name_inputs_from_invite(plain, kMe)),
              (RoomDisplayName{RoomDisplayNameKind::Calculated, "Bob"}));

    // The inviter's member event is often missing: the inviter still names the room.
    const json bare = json::parse(R"([
        {"type":"m.room.member","state_key":"@me:example.org","sender":"@bob:example.org",
         "content":{"membership":"invite"}}
    ])");
    EXPECT_EQ(compute_room_display_name(room_name_inputs_from_invite(bare, kMe)).text, "@bob:example.org");

    // The member events stay in the copy, so this shows that a room name event wins over the
    // inviter's name.
    json named = plain;
    named.push_back({{"type", "m.room.name"},
                     {"state_key", ""},
                     {"sender", "@bob:example.org"},
                     {"content", {{"name", "Book club"}}}});
    EXPECT_EQ(compute_room_display_name(room_name_inputs_from_invite(named, kMe)).text, "Book club");
}

// The number is how many people are left unnamed. At 0 the last name takes the "and"; above 0 the
// names are joined by commas alone and the "and" goes before the count. A count of 1 uses the
// singular "other".
TEST(JoinHeroNames, Forms) {
    EXPECT_EQ(join_hero_names({"A"}, 0), "A");
    EXPECT_EQ(join_hero_names({"A", "B"}, 0), "A and B");
    EXPECT_EQ(join_hero_names({"A", "B", "C"}, 0), "A, B and C");
    EXPECT_EQ(join_hero_names({"A", "B", "C"}, 3), "A, B, C and 3 others");
    EXPECT_EQ(join_hero_names({"A"}, 1), "A and 1 other");
}

}  // namespace
}  // namespace mx
