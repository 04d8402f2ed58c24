/*
 * Turns plain room entries, folders, sync states and notices into the values the main view draws,
 * and keeps no state between calls. visible_rooms filters with room_matches_filter, sorts with
 * room_order and returns positions, not copies. Unread has several meanings here: is_unread_room
 * picks rows for the Unread tab, counts_as_unread feeds the folder count, needs_badge feeds the
 * taskbar and row_badge picks a row's text and emphasis. A change to how one notify mode behaves
 * has to be checked in all four.
 */
#include "ui/main/room_rules.h"

#include <algorithm>
#include <cmath>

#include "core/outside_text.h"
#include "core/unicode.h"

namespace kivo::ui::main_view {

using content::RoomNotifyMode;

// The tests run in order of precedence: an invitation that is also pinned gives 0, and a room both
// pinned and low priority gives 1.
int order_class(const RoomEntry& room) {
    if (room.is_invite) return 0;
    if (room.is_pinned) return 1;
    if (room.is_low_priority) return 3;
    return 2;
}

bool room_order(const std::vector<RoomEntry>& rooms, std::size_t a, std::size_t b) {
    const RoomEntry& x = rooms[a];
    const RoomEntry& y = rooms[b];
    const int cx = order_class(x), cy = order_class(y);
    if (cx != cy) return cx < cy;
    // A room with no known activity counts as time 0, so it sinks to the end of its class.
    const std::uint64_t tx = x.last_activity.value_or(0), ty = y.last_activity.value_or(0);
    if (tx != ty) return tx > ty;
    // Comparing positions last makes two different rooms never equal, and a room compared with
    // itself gives false, as std::sort requires.
    return a < b;
}

// Plain unread messages count here for muted rooms alone. In the other modes the room must have a
// notification, a manual mark or an invitation, so a Default room with 5 messages and no
// notifications stays out of the Unread tab.
bool is_unread_room(const RoomEntry& room) {
    return room.unread_notifications > 0 || room.is_marked_unread ||
           (room.notify_mode == RoomNotifyMode::Muted && room.unread_messages > 0) || room.is_invite;
}

bool counts_as_unread(const RoomEntry& room) {
    return room.notify_mode != RoomNotifyMode::Muted && is_unread_room(room);
}

// AllMessages accepts plain messages, Default needs a notification, and MentionsOnly goes straight
// to the shared test below. Muted returns early, so even an invitation or a mention does not count
// there.
bool needs_badge(const RoomEntry& room) {
    switch (room.notify_mode) {
        case RoomNotifyMode::Muted: return false;
        case RoomNotifyMode::AllMessages:
            if (room.unread_notifications > 0 || room.unread_messages > 0) return true;
            break;
        case RoomNotifyMode::Default:
            if (room.unread_notifications > 0) return true;
            break;
        case RoomNotifyMode::MentionsOnly: break;
    }
    return room.is_marked_unread || room.is_invite || room.unread_mentions > 0;
}

// Counts rooms, not messages: one room with 40 notifications adds 1.
std::uint32_t taskbar_count(const std::vector<RoomEntry>& rooms) {
    return static_cast<std::uint32_t>(std::count_if(rooms.begin(), rooms.end(), needs_badge));
}

bool room_matches_filter(const RoomEntry& room, const RoomFilter& filter) {
    // A search replaces the tab: while there is a query, rooms of all tabs are matched by name.
    // The query must come from normalize_query, because only the name is lower-cased here.
    if (!filter.query.empty()) return unicode::to_lower(room.name.view()).find(filter.query) != std::string::npos;
    switch (filter.tab.kind) {
        case SidebarTab::Kind::All: return true;
        case SidebarTab::Kind::Unread: return is_unread_room(room);
        case SidebarTab::Kind::Folder: return filter.folder_rooms.contains(room.room_id);
    }
    return false;
}

// The result indexes into `rooms`, so it holds only until that list changes.
std::vector<std::size_t> visible_rooms(const std::vector<RoomEntry>& rooms, const RoomFilter& filter) {
    std::vector<std::size_t> out;
    out.reserve(rooms.size());
    for (std::size_t i = 0; i < rooms.size(); ++i)
        if (room_matches_filter(rooms[i], filter)) out.push_back(i);
    // The position is the last criterion, so the order is total and a plain sort is stable.
    std::sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return room_order(rooms, a, b); });
    return out;
}

std::string normalize_query(std::string_view typed) { return unicode::to_lower(unicode::trim_white_space(typed)); }

// 999 stays "999" and 1000 becomes "999+".
std::string count_text(std::uint64_t n) { return n > 999 ? std::string("999+") : std::to_string(n); }

// 99 stays "99" and 100 becomes "99+".
std::string tab_count_text(std::uint64_t n) { return n >= 100 ? std::string("99+") : std::to_string(n); }

// Emphasis and text are worked out apart: the notify mode settles emphasis, while the text shows
// whatever is unread. A MentionsOnly room with 5 messages and no mentions gets a plain "5"; in
// AllMessages the same "5" is emphasised. A muted room can have a badge but no emphasis.
std::optional<RowBadge> row_badge(const RoomEntry& room) {
    bool emphasis = false;
    if (room.notify_mode != RoomNotifyMode::Muted) {
        if (room.is_marked_unread || room.is_invite) {
            emphasis = true;
        } else {
            switch (room.notify_mode) {
                case RoomNotifyMode::AllMessages:
                    emphasis = room.unread_mentions > 0 || room.unread_notifications > 0 || room.unread_messages > 0;
                    break;
                case RoomNotifyMode::MentionsOnly: emphasis = room.unread_mentions > 0; break;
                case RoomNotifyMode::Default:
                    emphasis = room.unread_mentions > 0 || room.unread_notifications > 0;
                    break;
                case RoomNotifyMode::Muted: break;
            }
        }
    }
    if (room.is_invite) return RowBadge{"Новое", emphasis};
    if (room.unread_mentions > 0) return RowBadge{"@ " + count_text(room.unread_mentions), emphasis};
    // The counters overlap, so the largest is taken, not the sum: 5 messages and 2 notifications
    // show "5". A manual mark stands for 1, so a marked room with nothing else unread shows "1".
    const std::uint64_t c = std::max({room.unread_messages, room.unread_notifications, room.unread_mentions,
                                      std::uint64_t{room.is_marked_unread ? 1u : 0u}});
    if (c > 0) return RowBadge{count_text(c), emphasis};
    return std::nullopt;
}

std::string row_subtitle(const RoomEntry& room) {
    if (room.is_invite) return room.is_direct ? "Хочет начать личный чат" : "Приглашение в комнату";
    return std::string(room.preview.view());
}

// Walks the rooms rather than the folder's ids, so an id in the folder without a matching room
// adds nothing.
std::uint64_t folder_unread_count(const std::vector<RoomEntry>& rooms, const folders::ChatFolder& folder) {
    if (rooms.empty() || folder.room_ids.empty()) return 0;
    std::uint64_t n = 0;
    for (const auto& room : rooms)
        if (folder.room_ids.contains(room.room_id) && counts_as_unread(room)) ++n;
    return n;
}

std::set<std::string> folder_rooms(const folders::FolderDocument& document, std::string_view folder_id) {
    for (const auto& f : document.folders)
        if (f.id == folder_id) return f.room_ids;
    return {};
}

bool has_folder(const folders::FolderDocument& document, std::string_view folder_id) {
    return std::any_of(document.folders.begin(), document.folders.end(),
                       [&](const folders::ChatFolder& f) { return f.id == folder_id; });
}

// A display name of white space alone falls through to the user id. With no space in the name,
// find gives npos and substr keeps the whole name.
std::string greeting_name(const std::optional<std::string>& display_name, std::string_view user_id) {
    if (display_name) {
        const std::string trimmed = unicode::trim_white_space(*display_name);
        if (!trimmed.empty()) return trimmed.substr(0, trimmed.find(' '));
    }
    std::string_view rest = user_id;
    while (rest.starts_with('@')) rest.remove_prefix(1);
    return std::string(rest.substr(0, rest.find(':')));
}

// Splits at the first colon, so a port after a second colon stays in the result.
std::string server_name(std::string_view user_id) {
    const auto colon = user_id.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(user_id.substr(colon + 1));
}

float clamp_sidebar_width(float width) {
    // NaN is the one value unequal to itself. It has to be caught here because std::max and
    // std::min would pass it through.
    if (!(width == width)) return kSidebarMin;  // NaN from a damaged preference file
    return std::min(std::max(width, kSidebarMin), kSidebarMax);
}

std::optional<float> dragged_sidebar_width(float pointer_x, float root_left, float current) {
    // Clamping comes before the comparison, so pulling past the limit of a sidebar already 400
    // wide reports no change. From 330, a pointer giving 330.4 returns nothing and 330.6 returns
    // 331. Rounding cannot leave the range, as both limits are whole numbers.
    const float w = clamp_sidebar_width(pointer_x - root_left);
    if (std::fabs(w - current) < 0.5f) return std::nullopt;
    return std::round(w);
}

std::vector<session::CrawlRoom> joined_rooms(const std::vector<RoomEntry>& rooms) {
    std::vector<session::CrawlRoom> out;
    out.reserve(rooms.size());
    for (const auto& room : rooms) {
        if (room.is_invite) continue;
        // Missing activity stays missing here, unlike in room_order, where it becomes 0.
        std::optional<std::int64_t> at;
        if (room.last_activity) at = static_cast<std::int64_t>(*room.last_activity);
        out.push_back(session::CrawlRoom{room.room_id, at});
    }
    return out;
}

// An active window silences everything. The large-room rule starts at exactly 100 members and
// spares direct chats and mentions.
std::optional<platform::ToastRequest> decide_toast(const backend::NotificationNotice& notice, const ToastPrefs& prefs,
                                                   bool window_active) {
    if (!prefs.notifications || window_active) return std::nullopt;
    if (prefs.mentions_only_large && !notice.is_direct && !notice.mentions_me && notice.member_count >= 100)
        return std::nullopt;
    platform::ToastRequest toast;
    toast.room_id = notice.room_id;
    // The title and the sender are lines of their own, names alone: tamed, not isolated.
    if (notice.is_direct) {
        // A direct chat is titled with the sender, or the room name when the sender has none.
        // Other rooms are titled with the room and carry the sender in the detail line.
        toast.title = unicode::tame_outside_text(notice.sender_name.value_or(notice.room_name));
    } else {
        toast.title = unicode::tame_outside_text(notice.room_name);
        if (notice.sender_name) toast.detail = unicode::tame_outside_text(*notice.sender_name);
    }
    // With previews off the message text does not reach the toast; a fixed phrase takes its place.
    toast.body = prefs.preview ? notice.body : std::string("Новое сообщение");
    toast.sound = prefs.sound;
    return toast;
}

// `disk_full` matters only in the Error state; Offline shows the connection text whatever its
// value.
std::optional<Banner> sync_banner(session::SyncStatus status, std::string_view user_id, bool disk_full) {
    switch (status) {
        case session::SyncStatus::Offline:
            return Banner{"Нет соединения с " + server_name(user_id) + ".",
                          " Сообщения отправятся, когда сеть вернётся."};
        case session::SyncStatus::Error:
            if (disk_full)
                return Banner{"Диск заполнен.",
                              " Новые сообщения не сохраняются и не приходят, пока на диске не освободится место. "
                              "Пробуем снова…"};
            return Banner{"Не удаётся синхронизироваться.",
                          " Показаны сохранённые чаты, новые сообщения могут не приходить. Пробуем снова…"};
        case session::SyncStatus::Idle:
        case session::SyncStatus::Running: break;
    }
    return std::nullopt;
}

bool batch_fits(const backend::RoomListUpdate& batch, std::size_t size) { return content::batch_fits(batch, size); }

}  // namespace kivo::ui::main_view
