/*
 * Checks how room data becomes a row of the room list and how changes to that list are applied. A
 * test fills an mx::RoomInfo, and build_room_entry derives the name, avatar, counters and preview
 * line from it; a message still being sent can be passed along to take the place of the latest
 * event. List diffs take two steps: map_room_list_diff turns them into splices while tracking the
 * list length, and apply_room_entry_diff runs those on the entries. Diffs must be mapped in order,
 * since each changes the length the next one starts from.
 */
#include <gtest/gtest.h>

#include "content/room_entry.h"
#include "event_fixtures.h"

using namespace kivo::content;
using namespace fixtures;

namespace {

// The baseline is a named group, not direct and without a latest event, so a test states only what
// it changes.
mx::RoomInfo group_room() {
    mx::RoomInfo r;
    r.room_id = "!r:example.org";
    r.display_name = {mx::RoomDisplayNameKind::Named, "Проект"};
    r.joined_members_count = 5;
    return r;
}

// own is passed in and not derived from the sender, so an event from @anna can count as mine. The
// sender is read before the event is moved away, and stays empty if the JSON has none.
mx::latest::Remote remote(json event, std::optional<std::string> display_name = std::nullopt, bool own = false) {
    mx::latest::Remote r;
    r.ts = 1700000000000;
    r.sender = event.value("sender", "");
    r.is_own = own;
    r.sender_profile.display_name = std::move(display_name);
    r.event = std::move(event);
    return r;
}

json text(const char* body) { return message_event({{"msgtype", "m.text"}, {"body", body}}, "@anna:example.org"); }

// In a group, a message is prefixed with the first word of the sender's name, so "Анна Петрова"
// shows as "Анна"; a missing or empty name gives the full user id. My messages get "Вы" in both
// kinds of chat, while the other person in a direct chat gets no prefix. A membership line carries
// the name inside its sentence, and topic changes and calls show no sender.
TEST(RoomEntry, PreviewLines) {
    struct Case {
        const char* what;
        mx::LatestEvent latest;
        bool direct;
        std::string preview;
    };
    const json join = member_event("@ivan:example.org", "@ivan:example.org",
                                   {{"membership", "join"}, {"displayname", "Иван"}});
    mx::latest::RemoteInvite invite_named{5, "@boss:example.org", {"Босс", std::nullopt}};
    mx::latest::RemoteInvite invite_unloaded{5, "@boss:example.org", {}};
    mx::latest::RemoteInvite invite_nobody{5, std::nullopt, {}};
    const std::vector<Case> cases = {
        {"group message", remote(text("привет"), "Анна Петрова"), false, "\u2068Анна\u2069: привет"},
        {"name beginning with a space", remote(text("привет"), " Анна"), false, ": привет"},
        {"profile not loaded", remote(text("привет")), false, "\u2068@anna:example.org\u2069: привет"},
        {"empty display name", remote(text("привет"), ""), false, "\u2068@anna:example.org\u2069: привет"},
        {"own in a group", remote(text("привет"), "Я", true), false, "Вы: привет"},
        {"own in a direct chat", remote(text("привет"), "Я", true), true, "Вы: привет"},
        {"direct chat", remote(text("привет"), "Анна Петрова"), true, "привет"},
        {"membership change", remote(join, "Иван"), false, "\u2068Иван\u2069 вступил(а) в комнату"},
        {"state event", remote(state_event("m.room.topic", {{"topic", "т"}}), "Анна"), false,
         "сменил(а) тему: \u2068т\u2069"},
        {"call", remote(event("m.call.invite", {{"call_id", "c"}}), "Анна"), false, "Звонок"},
        {"sticker from a sender", remote(event("m.sticker", {{"body", "кот"}}), "Анна"), false,
         "\u2068Анна\u2069: Стикер · кот"},
        {"invitation", invite_named, false, "Приглашение от \u2068Босс\u2069"},
        {"invitation, inviter not loaded", invite_unloaded, false, "Приглашение от \u2068@boss:example.org\u2069"},
        {"invitation without an inviter", invite_nobody, false, "Приглашение от "},
        {"nothing", mx::latest::None{}, false, ""},
    };
    for (const auto& c : cases) {
        // A fresh room for each case keeps the direct flag and the latest event from carrying
        // over.
        mx::RoomInfo room = group_room();
        room.latest_event = c.latest;
        room.is_direct = c.direct;
        EXPECT_EQ(build_room_entry(room).preview, c.preview) << c.what;
    }
}

// The room list says of a pin change what the timeline says: the previous list decides.
TEST(RoomEntry, PinnedChangePreviewReadsTheEventsPreviousContent) {
    struct Case {
        const char* what;
        json now;
        json prev;
        std::string preview;
    };
    const json two = {{"pinned", {"$a", "$b"}}};
    const std::vector<Case> cases = {
        {"pin", {{"pinned", {"$a", "$b", "$c"}}}, two, "закрепил(а) сообщение"},
        {"unpin", {{"pinned", {"$a"}}}, two, "открепил(а) сообщение"},
        {"reorder", {{"pinned", {"$b", "$a"}}}, two, "изменил(а) закреплённые сообщения"},
        {"first pin", {{"pinned", {"$a"}}}, nullptr, "закрепил(а) сообщение"},
    };
    for (const auto& c : cases) {
        mx::RoomInfo room = group_room();
        room.latest_event = remote(state_event("m.room.pinned_events", c.now, c.prev), "Анна");
        EXPECT_EQ(build_room_entry(room).preview, c.preview) << c.what;
    }
}

TEST(RoomEntry, LatestEventTimeAndCall) {
    mx::RoomInfo room = group_room();
    RoomEntry none = build_room_entry(room);
    EXPECT_EQ(none.last_activity, std::nullopt);
    EXPECT_FALSE(none.latest_is_call);

    // This event type counts as a call, just as m.call.invite does in the local echo test.
    room.latest_event = remote(event("org.matrix.msc4075.rtc.notification", json::object()));
    RoomEntry call = build_room_entry(room);
    EXPECT_EQ(call.last_activity, 1700000000000u);
    EXPECT_TRUE(call.latest_is_call);

    // The flag is worked out from the current latest event, so a text after the call clears it.
    room.latest_event = remote(text("x"));
    EXPECT_FALSE(build_room_entry(room).latest_is_call);

    // A broken latest event still gives a line.
    mx::latest::Remote broken = remote(json{{"type", 3}, {"content", "nope"}});
    broken.sender = "@anna:example.org";
    room.latest_event = broken;
    EXPECT_EQ(build_room_entry(room).preview, "\u2068@anna:example.org\u2069: Событие");
}

TEST(RoomEntry, MessageBeingSentIsTheLatest) {
    mx::RoomInfo room = group_room();
    room.latest_event = remote(text("старое"), "Анна");
    // The echo replaces the remote text in both preview and time. It names no sender and still
    // counts as mine, hence "Вы".
    mx::LocalEcho echo{"txn1", "m.room.message", {{"msgtype", "m.text"}, {"body", "новое"}}, {}, 1800000000000};
    RoomEntry sending = build_room_entry(room, &echo);
    EXPECT_EQ(sending.preview, "Вы: новое");
    EXPECT_EQ(sending.last_activity, 1800000000000u);
    EXPECT_FALSE(sending.latest_is_call);

    room.is_direct = true;
    // A message that failed to send still stands as the latest one, and "Вы" stays in a direct
    // chat.
    echo.state.kind = mx::EventSendState::Kind::SendingFailed;
    echo.content = {{"msgtype", "m.image"}, {"body", "a.png"}};
    EXPECT_EQ(build_room_entry(room, &echo).preview, "Вы: Фото");

    // The time 5 is far earlier than that of the remote text, yet the call decides the flag: an
    // echo that is passed in wins without a comparison of times.
    mx::LocalEcho call{"txn2", "m.call.invite", {{"call_id", "c"}}, {}, 5};
    EXPECT_TRUE(build_room_entry(room, &call).latest_is_call);
}

// The sources are tried in order: the display name, then room.name, then the room id. A display
// name of the kind EmptyWas is used as it stands.
TEST(RoomEntry, NameSources) {
    mx::RoomInfo room = group_room();
    EXPECT_EQ(build_room_entry(room).name, "Проект");
    room.display_name = {mx::RoomDisplayNameKind::EmptyWas, "Empty Room (was Анна)"};
    EXPECT_EQ(build_room_entry(room).name, "Empty Room (was Анна)");
    // Resetting the display name is what lets room.name through; while it is set, room.name has no
    // effect.
    room.display_name = {};
    room.name = "Старое имя";
    EXPECT_EQ(build_room_entry(room).name, "Старое имя");
    room.name.clear();
    EXPECT_EQ(build_room_entry(room).name, "!r:example.org");
}

TEST(RoomEntry, DirectChatTakesTheFirstHero) {
    mx::RoomInfo room = group_room();
    room.heroes = {{"@anna:example.org", "Анна", "mxc://a/anna"}, {"@b:example.org", std::nullopt, "mxc://a/b"}};

    // Heroes are ignored while the room isn't direct, although both of them have avatars.
    RoomEntry group = build_room_entry(room);
    EXPECT_EQ(group.avatar_url, std::nullopt);
    EXPECT_EQ(group.dm_user_id, std::nullopt);

    room.is_direct = true;
    RoomEntry dm = build_room_entry(room);
    EXPECT_TRUE(dm.is_direct);
    EXPECT_EQ(dm.avatar_url, SharedString("mxc://a/anna"));
    EXPECT_EQ(dm.dm_user_id, SharedString("@anna:example.org"));

    // The room's own avatar wins over the hero's, even in a direct chat.
    room.avatar_url = "mxc://a/room";
    EXPECT_EQ(build_room_entry(room).avatar_url, SharedString("mxc://a/room"));

    // Without heroes there is no first one to take, so a direct room must cope with both fields
    // being empty.
    room.heroes.clear();
    room.avatar_url.reset();
    RoomEntry lonely = build_room_entry(room);
    EXPECT_EQ(lonely.dm_user_id, std::nullopt);
    EXPECT_EQ(lonely.avatar_url, std::nullopt);
}

TEST(RoomEntry, FieldsFromTheRoomInfo) {
    mx::RoomInfo room = group_room();
    room.topic = "Про всё";
    room.is_favourite = true;
    room.is_low_priority = true;
    room.is_marked_unread = true;
    room.state = mx::RoomState::Invited;
    room.encryption = mx::EncryptionSettings{"m.megolm.v1.aes-sha2", {}, {}};
    room.active_call_participants = {"@a:example.org"};
    // The first three numbers are messages, notifications and mentions. They differ from each
    // other so that a swapped field shows up.
    room.unread = {7, 3, 1, false};
    room.user_defined_notification_mode = mx::RoomNotificationMode::MentionsAndKeywordsOnly;
    RoomEntry e = build_room_entry(room);
    EXPECT_EQ(e.topic, SharedString("Про всё"));
    // is_pinned comes from is_favourite, and is_invite from the Invited state.
    EXPECT_TRUE(e.is_pinned && e.is_low_priority && e.is_marked_unread && e.is_invite && e.is_encrypted);
    EXPECT_TRUE(e.has_active_call);
    EXPECT_EQ(e.unread_messages, 7u);
    EXPECT_EQ(e.unread_notifications, 3u);
    EXPECT_EQ(e.unread_mentions, 1u);
    EXPECT_EQ(e.member_count, 5u);
    EXPECT_EQ(e.notify_mode, RoomNotifyMode::MentionsOnly);
    EXPECT_EQ(e.room_id, "!r:example.org");

    mx::RoomInfo plain = group_room();
    RoomEntry p = build_room_entry(plain);
    EXPECT_EQ(p.topic, std::nullopt);
    EXPECT_FALSE(p.is_encrypted);  // encryption not yet known
    EXPECT_FALSE(p.is_pinned || p.is_low_priority || p.is_invite || p.has_active_call || p.is_marked_unread);
    EXPECT_EQ(p.notify_mode, RoomNotifyMode::Default);
    // Unknown encryption and known absence of encryption are different values in the room info,
    // but both give false in the entry.
    plain.encryption = mx::NotEncrypted{};
    EXPECT_FALSE(build_room_entry(plain).is_encrypted);
}

// No mode set by the user maps to Default, which is a value of its own and not the same as
// AllMessages. The numbers are pinned as well, so reordering the enumerators fails here.
TEST(RoomNotifyMode, ModesAndTheirBytes) {
    EXPECT_EQ(notify_mode_of(std::nullopt), RoomNotifyMode::Default);
    EXPECT_EQ(notify_mode_of(mx::RoomNotificationMode::AllMessages), RoomNotifyMode::AllMessages);
    EXPECT_EQ(notify_mode_of(mx::RoomNotificationMode::MentionsAndKeywordsOnly), RoomNotifyMode::MentionsOnly);
    EXPECT_EQ(notify_mode_of(mx::RoomNotificationMode::Mute), RoomNotifyMode::Muted);
    EXPECT_EQ(static_cast<int>(RoomNotifyMode::Default), -1);
    EXPECT_EQ(static_cast<int>(RoomNotifyMode::Muted), 2);
}

TEST(RoomListDiff, MapsAndAppliesInOrder) {
    auto entry = [](const char* id) {
        RoomEntry e;
        e.room_id = id;
        return e;
    };
    using D = mx::VectorDiff<RoomEntry>;
    // tracked is the list length as the mapper knows it, kept apart from rooms. The whole batch is
    // mapped before the first splice is applied, so the mapper can't look at rooms for positions.
    std::size_t tracked = 0;
    std::vector<RoomEntry> rooms;
    // Step by step the list is a b c, then a B c, z a B c, z a B and finally z a, which leaves
    // tracked at 2. remove(3) hits c only because push_front has already moved it from index 2.
    const std::vector<D> batch = {D::append({entry("a"), entry("b"), entry("c")}), D::set(1, entry("B")),
                                  D::push_front(entry("z")), D::remove(3), D::truncate(2)};
    std::vector<ListSplice<RoomEntry>> edits;
    for (const auto& d : batch) edits.push_back(map_room_list_diff(tracked, d));
    EXPECT_EQ(tracked, 2u);
    // The splices must run in the order they were mapped, as their positions refer to the list
    // left by the ones before. The assertion stops at the first refusal, since later positions
    // would then be off.
    for (const auto& e : edits) ASSERT_TRUE(apply_room_entry_diff(e, rooms));
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0].room_id, "z");
    EXPECT_EQ(rooms[1].room_id, "a");

    // Out of step: refused, the list is left alone.
    EXPECT_FALSE(apply_room_entry_diff(ListSplice<RoomEntry>{ListSplice<RoomEntry>::Splice{{}, 1, 5}}, rooms));
    EXPECT_EQ(rooms.size(), 2u);
    // tracked is still 2 and matches rooms, because the refused splice didn't pass through the
    // mapper and changed neither.
    EXPECT_TRUE(apply_room_entry_diff(map_room_list_diff(tracked, D::clear()), rooms));
    EXPECT_TRUE(rooms.empty());
}

}  // namespace
