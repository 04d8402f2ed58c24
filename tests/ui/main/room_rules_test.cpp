/*
 * Pins the rules that turn room entries, user ids, widths and notices into what the main view
 * shows: the order and filtering of rooms, badges, counts, texts, the sidebar width and toasts,
 * plus the check of a batch of list edits. The functions under test take values and return values,
 * so a test builds its input, calls and compares, with no window or event loop. Larger rule sets
 * are tables of named cases, and SCOPED_TRACE tells which case failed. A case starts from a fresh
 * room and sets just the fields its rule depends on.
 */
#include "ui/main/room_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mv = kivo::ui::main_view;
using kivo::content::RoomEntry;
using kivo::content::RoomNotifyMode;

namespace {

// The name repeats the id, so a test that searches by name has to replace it. Without a time the
// room has no known activity, which the order treats as older than any time given.
RoomEntry room(std::string id, std::optional<std::uint64_t> at = std::nullopt) {
    RoomEntry r;
    r.room_id = std::move(id);
    r.name = kivo::content::SharedString(r.room_id);
    r.last_activity = at;
    return r;
}

// visible_rooms returns positions in the list and leaves the list itself unsorted; this turns them
// back into ids that read well in a failure.
std::vector<std::string> ids(const std::vector<RoomEntry>& rooms, const std::vector<std::size_t>& order) {
    std::vector<std::string> out;
    for (auto i : order) out.push_back(rooms[i].room_id);
    return out;
}

}  // namespace

TEST(RoomOrder, ClassesThenNewestThenListPosition) {
    std::vector<RoomEntry> rooms;
    rooms.push_back(room("low-new", 900));
    rooms.back().is_low_priority = true;
    rooms.push_back(room("plain-old", 100));
    rooms.push_back(room("fav-old", 50));
    rooms.back().is_pinned = true;
    rooms.push_back(room("invite-fav", 10));
    rooms.back().is_invite = true;
    rooms.back().is_pinned = true;
    rooms.push_back(room("plain-none-a"));
    rooms.push_back(room("plain-new", 500));
    rooms.push_back(room("fav-low", 5));  // a favourite that is also low priority sorts with the favourites
    rooms.back().is_pinned = true;
    rooms.back().is_low_priority = true;
    rooms.push_back(room("plain-none-b"));
    rooms.push_back(room("plain-tie-a", 300));
    rooms.push_back(room("plain-tie-b", 300));
    // The class outranks the time: low-new has the latest time, 900, and still comes last, while
    // invite-fav with 10 comes first, since an invitation goes before a favourite even when it is
    // both. Inside the plain class the times run 500, 300, 300, 100, then the rooms without one.
    // The two at 300 and the two without a time keep the order in which they were pushed.
    const auto order = mv::visible_rooms(rooms, {});
    EXPECT_EQ(ids(rooms, order),
              (std::vector<std::string>{"invite-fav", "fav-old", "fav-low", "plain-new", "plain-tie-a", "plain-tie-b",
                                        "plain-old", "plain-none-a", "plain-none-b", "low-new"}));
}

TEST(RoomFilter, TabsFoldersAndSearch) {
    std::vector<RoomEntry> rooms;
    // Times grow from 1 to 6 in the order of pushing, so newest first is the reverse of this list,
    // except that the invitation with 5 goes ahead of the read room with 6.
    rooms.push_back(room("!notified:x", 1));
    rooms.back().unread_notifications = 2;
    rooms.push_back(room("!muted-unread:x", 2));
    rooms.back().notify_mode = RoomNotifyMode::Muted;
    rooms.back().unread_messages = 3;
    // In AllMessages mode, unread messages without a notification do not put a room on the Unread
    // tab, while the muted room above is listed for the same 3 messages.
    rooms.push_back(room("!all-unread:x", 3));
    rooms.back().notify_mode = RoomNotifyMode::AllMessages;
    rooms.back().unread_messages = 3;
    rooms.push_back(room("!marked:x", 4));
    rooms.back().is_marked_unread = true;
    rooms.push_back(room("!invite:x", 5));
    rooms.back().is_invite = true;
    rooms.push_back(room("!read:x", 6));
    // The name now differs from the id and mixes capitals with small letters, so a match has to
    // come from the name and has to ignore case in Cyrillic as well.
    rooms.back().name = kivo::content::SharedString(std::string("ЧИТАЛЬНЫЙ Зал"));

    struct Case {
        const char* name;
        mv::RoomFilter filter;
        std::vector<std::string> expected;
    };
    // The filter holds the query, the tab and the ids of the chosen folder. A folder may name a
    // room that is not in the list: !gone:x is passed over without an error. A folder tab with no
    // ids shows no rooms; it does not fall back to all of them.
    const Case cases[] = {
        {"all", {}, {"!invite:x", "!read:x", "!marked:x", "!all-unread:x", "!muted-unread:x", "!notified:x"}},
        {"unread", {"", mv::SidebarTab::unread(), {}}, {"!invite:x", "!marked:x", "!muted-unread:x", "!notified:x"}},
        {"folder",
         {"", mv::SidebarTab::folder("f"), {"!read:x", "!gone:x", "!notified:x"}},
         {"!read:x", "!notified:x"}},
        {"folder not filled", {"", mv::SidebarTab::folder("f"), {}}, {}},
        // A search ignores the tab and the folder, and letter case.
        {"search", {mv::normalize_query("  читальный  "), mv::SidebarTab::folder("f"), {}}, {"!read:x"}},
        {"search by capitals", {mv::normalize_query("ЗАЛ"), mv::SidebarTab::unread(), {}}, {"!read:x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(rooms, mv::visible_rooms(rooms, c.filter)), c.expected);
    }
}

TEST(RoomRow, BadgeTextAndEmphasis) {
    struct Case {
        const char* name;
        std::function<void(RoomEntry&)> set;
        // No value means that no badge is drawn. The flag in RowBadge is the emphasis: it is false
        // when the number is shown but should not call for attention.
        std::optional<mv::RowBadge> badge;
    };
    // The mode never hides the number in these cases, it only changes the emphasis. Plain unread
    // messages are emphasised in AllMessages alone, notifications also in the default mode, and a
    // muted room has no emphasis even for mentions or an invitation.
    const Case cases[] = {
        {"nothing", [](RoomEntry&) {}, std::nullopt},
        {"mentions above 999",
         [](RoomEntry& r) {
             // Mentions win over the larger count of messages, and the cap applies to the number
             // after the sign: 1500 becomes "@ 999+".
             r.unread_mentions = 1500;
             r.unread_messages = 2000;
         },
         mv::RowBadge{"@ 999+", true}},
        {"muted mentions",
         [](RoomEntry& r) {
             r.unread_mentions = 2;
             r.notify_mode = RoomNotifyMode::Muted;
         },
         mv::RowBadge{"@ 2", false}},
        {"unread only, default", [](RoomEntry& r) { r.unread_messages = 7; }, mv::RowBadge{"7", false}},
        {"unread only, all messages",
         [](RoomEntry& r) {
             r.unread_messages = 7;
             r.notify_mode = RoomNotifyMode::AllMessages;
         },
         mv::RowBadge{"7", true}},
        {"notifications in mentions-only",
         [](RoomEntry& r) {
             r.unread_notifications = 4;
             r.notify_mode = RoomNotifyMode::MentionsOnly;
         },
         mv::RowBadge{"4", false}},
        {"999 stays", [](RoomEntry& r) { r.unread_notifications = 999; }, mv::RowBadge{"999", true}},
        {"1000 is capped", [](RoomEntry& r) { r.unread_messages = 1000; }, mv::RowBadge{"999+", false}},
        {"marked unread", [](RoomEntry& r) { r.is_marked_unread = true; }, mv::RowBadge{"1", true}},
        {"muted with unread",
         [](RoomEntry& r) {
             r.unread_messages = 12;
             r.notify_mode = RoomNotifyMode::Muted;
         },
         mv::RowBadge{"12", false}},
        {"invitation", [](RoomEntry& r) { r.is_invite = true; }, mv::RowBadge{"Новое", true}},
        {"muted invitation",
         [](RoomEntry& r) {
             r.is_invite = true;
             r.notify_mode = RoomNotifyMode::Muted;
         },
         mv::RowBadge{"Новое", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new room for each case, so a field set by one case cannot leak into the next.
        RoomEntry r = room("!r:x");
        c.set(r);
        EXPECT_EQ(mv::row_badge(r), c.badge);
    }
}

TEST(RoomRow, SubtitleAndAttention) {
    RoomEntry r = room("!r:x");
    r.preview = kivo::content::SharedString(std::string("Боб: привет"));
    EXPECT_EQ(mv::row_subtitle(r), "Боб: привет");
    // The preview is still set here, so this shows that the invitation text takes its place; the
    // direct flag set next only chooses between the two invitation texts.
    r.is_invite = true;
    EXPECT_EQ(mv::row_subtitle(r), "Приглашение в комнату");
    r.is_direct = true;
    EXPECT_EQ(mv::row_subtitle(r), "Хочет начать личный чат");

    RoomEntry muted = room("!m:x");
    muted.notify_mode = RoomNotifyMode::Muted;
    muted.unread_messages = 12;
    EXPECT_TRUE(mv::is_unread_room(muted));  // its preview is drawn as needing attention
    EXPECT_FALSE(mv::counts_as_unread(muted));
}

TEST(Counts, TabsTaskbarAndFolders) {
    // The tab counts stop at 99, unlike the row badges above, which stop at 999: 99 is written out
    // and 100 becomes "99+".
    for (auto [n, text] :
         std::vector<std::pair<std::uint64_t, std::string>>{{0, "0"}, {99, "99"}, {100, "99+"}, {5000, "99+"}})
        EXPECT_EQ(mv::tab_count_text(n), text) << n;

    struct Case {
        const char* name;
        std::function<void(RoomEntry&)> set;
        bool badge;
    };
    // Here the mode decides whether there is a badge at all. MentionsOnly lets a mention through
    // but not 3 notifications, AllMessages lets a single unread message through, and Muted holds
    // back both mentions and an invitation.
    const Case cases[] = {
        {"muted with mentions",
         [](RoomEntry& r) {
             r.notify_mode = RoomNotifyMode::Muted;
             r.unread_mentions = 3;
         },
         false},
        {"mentions-only with notifications",
         [](RoomEntry& r) {
             r.notify_mode = RoomNotifyMode::MentionsOnly;
             r.unread_notifications = 3;
         },
         false},
        {"mentions-only with a mention",
         [](RoomEntry& r) {
             r.notify_mode = RoomNotifyMode::MentionsOnly;
             r.unread_mentions = 1;
         },
         true},
        {"default with unread only", [](RoomEntry& r) { r.unread_messages = 3; }, false},
        {"default with notifications", [](RoomEntry& r) { r.unread_notifications = 1; }, true},
        {"all messages with unread only",
         [](RoomEntry& r) {
             r.notify_mode = RoomNotifyMode::AllMessages;
             r.unread_messages = 1;
         },
         true},
        {"invitation", [](RoomEntry& r) { r.is_invite = true; }, true},
        {"muted invitation",
         [](RoomEntry& r) {
             r.is_invite = true;
             r.notify_mode = RoomNotifyMode::Muted;
         },
         false},
        {"marked unread", [](RoomEntry& r) { r.is_marked_unread = true; }, true},
    };
    std::vector<RoomEntry> all;
    // Summed from the table itself, so a new case needs no change to the total below.
    std::uint32_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the room id, which is how the folder further down can name
        // these rooms. Renaming a case that the folder lists changes the folder count.
        RoomEntry r = room(c.name);
        c.set(r);
        EXPECT_EQ(mv::needs_badge(r), c.badge);
        all.push_back(r);
        expected += c.badge ? 1 : 0;
    }
    // Rooms are counted, not messages: five of the nine cases need a badge, so the result is 5,
    // though one of them has 3 unread messages fewer cases would explain.
    EXPECT_EQ(mv::taskbar_count(all), expected);

    // A folder counts only rooms that exist and count as unread.
    kivo::folders::ChatFolder folder{
        "f", "Папка", {"invitation", "muted invitation", "default with unread only", "marked unread", "!not-ours:x"}};
    // The invitation and the marked room make 2. The muted invitation and the room with plain
    // unread messages do not count, and !not-ours:x matches no room in the list.
    EXPECT_EQ(mv::folder_unread_count(all, folder), 2u);
    EXPECT_EQ(mv::folder_unread_count({}, folder), 0u);
}

TEST(Texts, GreetingAndServerName) {
    struct Case {
        std::optional<std::string> display;
        std::string user;
        std::string greeting;
        std::string server;
    };
    // The greeting is the trimmed display name up to its first space, so "  Анна Каренина " gives
    // "Анна". A name of blanks alone counts as none, and the user id is used without its leading @
    // signs and without the server. The server is what follows the first colon, so a port stays:
    // "example.org:8448". An id with no colon has an empty server and is greeted whole.
    const Case cases[] = {
        {"  Анна Каренина ", "@anna:example.org", "Анна", "example.org"},
        {" \t ", "@anna:example.org:8448", "anna", "example.org:8448"},
        {std::nullopt, "@@bob:x", "bob", "x"},
        {"Tab\tName", "@u:x", "Tab\tName", "x"},  // only a space splits
        {std::nullopt, "nobody", "nobody", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(mv::greeting_name(c.display, c.user), c.greeting);
        EXPECT_EQ(mv::server_name(c.user), c.server);
    }
    EXPECT_EQ(mv::sync_banner(kivo::session::SyncStatus::Offline, "nobody")->title, "Нет соединения с .");
    EXPECT_EQ(mv::sync_banner(kivo::session::SyncStatus::Offline, "@a:h:1")->title, "Нет соединения с h:1.");
    EXPECT_EQ(mv::sync_banner(kivo::session::SyncStatus::Error, "@a:h")->title, "Не удаётся синхронизироваться.");
    // A full disk is named as such; it never reads like a network fault, and offline stays offline.
    const auto full = mv::sync_banner(kivo::session::SyncStatus::Error, "@a:h", true);
    // Stops the test when there is no banner, because the checks below read through the optional.
    ASSERT_TRUE(full);
    EXPECT_EQ(full->title, "Диск заполнен.");
    // The text must not speak of saved chats, and the next line requires it to say that things go
    // on once space is freed.
    EXPECT_EQ(full->body.find("сохранённые чаты"), std::string::npos);
    EXPECT_NE(full->body.find("освободится место"), std::string::npos);
    EXPECT_EQ(mv::sync_banner(kivo::session::SyncStatus::Offline, "@a:h", true)->title, "Нет соединения с h.");
    // A full disk alone raises no banner: while the sync runs, the flag is ignored.
    EXPECT_FALSE(mv::sync_banner(kivo::session::SyncStatus::Running, "@a:h", true));
    EXPECT_FALSE(mv::sync_banner(kivo::session::SyncStatus::Running, "@a:h"));
    EXPECT_FALSE(mv::sync_banner(kivo::session::SyncStatus::Idle, "@a:h"));
}

TEST(Sidebar, WidthIsClampedAndMovesByWholePixels) {
    // The allowed range is 280 to 400. Comparisons with NaN are false, so a plain clamp would let
    // it pass; it has to end at the lower bound instead, while infinity ends at the upper one.
    for (auto [pref, width] : std::vector<std::pair<float, float>>{{250, 280},
                                                                   {500, 400},
                                                                   {320, 320},
                                                                   {std::numeric_limits<float>::quiet_NaN(), 280},
                                                                   {std::numeric_limits<float>::infinity(), 400}})
        EXPECT_EQ(mv::clamp_sidebar_width(pref), width) << pref;
    // The result is empty when the rounded and clamped width equals the current one, the third
    // argument, so a drag that changes nothing can be told apart. 320.4 rounds to 320 and is no
    // change, 320.6 rounds to 321 and is one. In the last call 10 is clamped to 280, which is
    // already the width.
    EXPECT_EQ(mv::dragged_sidebar_width(320.4f, 0, 320), std::nullopt);
    EXPECT_EQ(mv::dragged_sidebar_width(320.6f, 0, 320), 321.0f);
    EXPECT_EQ(mv::dragged_sidebar_width(1000, 100, 320), 400.0f);
    EXPECT_EQ(mv::dragged_sidebar_width(10, 0, 320), 280.0f);
    EXPECT_EQ(mv::dragged_sidebar_width(10, 0, 280), std::nullopt);
}

TEST(Toasts, DecisionAndLines) {
    kivo::backend::NotificationNotice group{"Лобби", "привет", "Боб", "!l:x", 150, false, false};
    kivo::backend::NotificationNotice direct{"Иван", "созвонимся?", "Иван Петров", "!d:x", 2, true, false};
    // Relies on the default values of ToastPrefs: a const object without an initializer does not
    // compile unless its members have them.
    const mv::ToastPrefs on;

    EXPECT_FALSE(mv::decide_toast(direct, on, true));  // the window is active
    // The window is inactive here and the chat is direct, so the first preference alone is what
    // stops the toast.
    EXPECT_FALSE(mv::decide_toast(direct, {false, true, true, true}, false));
    EXPECT_FALSE(mv::decide_toast(group, on, false));  // a large room without a mention
    auto small = group;
    // With no mention, 99 members still give a toast and 150 do not; nothing here fixes the exact
    // limit between them.
    small.member_count = 99;
    EXPECT_TRUE(mv::decide_toast(small, on, false));
    auto mention = group;
    mention.mentions_me = true;
    EXPECT_TRUE(mv::decide_toast(mention, on, false));
    // With the second preference off, the large room gets its toast without a mention.
    EXPECT_TRUE(mv::decide_toast(group, {true, false, true, true}, false));

    // In a group the title is the room and the detail names the sender; the direct chat below has
    // the sender in the title and so no detail.
    auto toast = mv::decide_toast(mention, on, false);
    EXPECT_EQ(toast->title, "Лобби");
    EXPECT_EQ(toast->detail, std::optional<std::string>("Боб"));
    EXPECT_EQ(toast->body, "привет");
    EXPECT_EQ(toast->room_id, "!l:x");
    EXPECT_TRUE(toast->sound);

    // With the last two preferences off, a neutral line stands in for the message text and the
    // toast makes no sound.
    toast = mv::decide_toast(direct, {true, true, false, false}, false);
    EXPECT_EQ(toast->title, "Иван Петров");
    EXPECT_EQ(toast->detail, std::nullopt);
    EXPECT_EQ(toast->body, "Новое сообщение");
    EXPECT_FALSE(toast->sound);

    auto nameless = direct;
    // Without a sender name a direct chat falls back to the room name, and a group simply has no
    // detail.
    nameless.sender_name.reset();
    EXPECT_EQ(mv::decide_toast(nameless, on, false)->title, "Иван");
    auto nameless_group = mention;
    nameless_group.sender_name.reset();
    EXPECT_EQ(mv::decide_toast(nameless_group, on, false)->detail, std::nullopt);
}

TEST(RoomListBatch, EditsAreCheckedBeforeAnyIsApplied) {
    using Splice = kivo::content::ListSplice<RoomEntry>;
    // Replaces the rooms from start up to, but not including, end with n empty ones: equal bounds
    // insert, and n of 0 removes.
    auto splice = [](std::size_t start, std::size_t end, std::size_t n) {
        return Splice{Splice::Splice{std::vector<RoomEntry>(n), start, end}};
    };
    auto reset = [](std::size_t n) { return Splice{Splice::Reset{std::vector<RoomEntry>(n)}}; };
    struct Case {
        const char* name;
        kivo::backend::RoomListUpdate batch;
        // The length of the list before the batch. The check gets no list, only this number, so it
        // has to carry the length forward from one edit to the next.
        std::size_t size;
        bool fits;
    };
    // Each edit is measured against the length the earlier ones leave. In "grow then set" 3 rooms
    // become 5, so the range 4 to 5 fits, though it would not have fitted at the start. In the
    // fourth case the first edit empties the list, and the range 0 to 1 has nothing left to cover.
    const Case cases[] = {
        {"append", {splice(3, 3, 2)}, 3, true},
        {"remove past the end", {splice(2, 4, 0)}, 3, false},
        {"reversed range", {splice(2, 1, 0)}, 3, false},
        {"a later edit that no longer fits", {splice(0, 3, 0), splice(0, 1, 0)}, 3, false},
        {"a later edit made to fit by a reset", {reset(5), splice(4, 5, 1)}, 0, true},
        {"grow then set", {splice(0, 0, 2), splice(4, 5, 1)}, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mv::batch_fits(c.batch, c.size), c.fits);
    }
}

TEST(JoinedRooms, InvitationsAreLeftOut) {
    std::vector<RoomEntry> rooms{room("!a:x", 5), room("!i:x", 6), room("!b:x")};
    rooms[1].is_invite = true;
    // The remaining rooms keep their order, and a room without a known time is passed on without
    // one instead of being dropped.
    const std::vector<kivo::session::CrawlRoom> expected{{"!a:x", 5}, {"!b:x", std::nullopt}};
    EXPECT_EQ(mv::joined_rooms(rooms), expected);
}

// The Unread tab lists, the Unread count counts and the taskbar badge counts by three different
// rules; one table pins all three on the rooms where they part.
TEST(Counts, UnreadTabCountAndBadgeRules) {
    using Mode = RoomNotifyMode;
    struct Case {
        const char* name;
        Mode mode;
        std::uint64_t messages, notifications, mentions;
        bool marked, invite;
        bool listed, counted, badge;
    };
    // Each rule parts from the others somewhere. Notifications in MentionsOnly are listed and
    // counted but give no badge, while a mention in that mode with no notification gives a badge
    // and nothing else. The muted rooms are listed, yet neither counted nor badged, whatever makes
    // them unread.
    const Case cases[] = {
        {"nothing unread", Mode::Default, 0, 0, 0, false, false, false, false, false},
        {"messages only", Mode::Default, 4, 0, 0, false, false, false, false, false},
        {"messages, all messages", Mode::AllMessages, 4, 0, 0, false, false, false, false, true},
        {"notifications", Mode::Default, 4, 2, 0, false, false, true, true, true},
        {"notifications, mentions only", Mode::MentionsOnly, 4, 2, 0, false, false, true, true, false},
        {"mention, mentions only", Mode::MentionsOnly, 1, 0, 1, false, false, false, false, true},
        {"muted messages", Mode::Muted, 3, 0, 0, false, false, true, false, false},
        {"muted mention", Mode::Muted, 3, 3, 3, false, false, true, false, false},
        {"muted marked", Mode::Muted, 0, 0, 0, true, false, true, false, false},
        {"muted invitation", Mode::Muted, 0, 0, 0, false, true, true, false, false},
        {"marked", Mode::Default, 0, 0, 0, true, false, true, true, true},
        {"invitation", Mode::AllMessages, 0, 0, 0, false, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomEntry r = room(c.name);
        r.notify_mode = c.mode;
        r.unread_messages = c.messages;
        r.unread_notifications = c.notifications;
        r.unread_mentions = c.mentions;
        r.is_marked_unread = c.marked;
        r.is_invite = c.invite;
        // The query has to stay empty, because a search ignores the tab and the tab's own rule
        // would then go untested.
        EXPECT_EQ(mv::room_matches_filter(r, {{}, mv::SidebarTab::unread(), {}}), c.listed);
        EXPECT_EQ(mv::counts_as_unread(r), c.counted);
        EXPECT_EQ(mv::needs_badge(r), c.badge);
    }
}
