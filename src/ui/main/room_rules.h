#pragma once
// The main view's rules over plain values: which rooms the sidebar lists and in which order, what a
// row and a tab show, the taskbar count, the toast decision and the banner texts. No Qt.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/notifications.h"
#include "backend/room_list.h"
#include "content/room_entry.h"
#include "folders/folders.h"
#include "platform/platform.h"
#include "session/services.h"
#include "session/sync_state.h"

namespace kivo::ui::main_view {

using content::RoomEntry;

struct SidebarTab {
    enum class Kind { All, Unread, Folder };
    Kind kind = Kind::All;
    std::string folder_id;  // Folder only

    static SidebarTab all() { return {}; }
    static SidebarTab unread() { return {Kind::Unread, {}}; }
    static SidebarTab folder(std::string id) { return {Kind::Folder, std::move(id)}; }
    bool operator==(const SidebarTab&) const = default;
};

// 0 invitation, 1 favourite, 2 ordinary, 3 low priority.
int order_class(const RoomEntry& room);
// Whether rooms[a] is listed above rooms[b]: class, then newest activity, then list position.
bool room_order(const std::vector<RoomEntry>& rooms, std::size_t a, std::size_t b);

// Listed by the Unread tab.
bool is_unread_room(const RoomEntry& room);
// Counted on the Unread and folder tabs: listed there and not muted.
bool counts_as_unread(const RoomEntry& room);
// Counted on the taskbar badge.
bool needs_badge(const RoomEntry& room);
std::uint32_t taskbar_count(const std::vector<RoomEntry>& rooms);

struct RoomFilter {
    std::string query;  // trimmed and lower-cased; empty: no search
    SidebarTab tab;
    std::set<std::string> folder_rooms;
};
bool room_matches_filter(const RoomEntry& room, const RoomFilter& filter);
// Positions into `rooms` that pass the filter, in display order.
std::vector<std::size_t> visible_rooms(const std::vector<RoomEntry>& rooms, const RoomFilter& filter);
// What the search box text becomes as a query.
std::string normalize_query(std::string_view typed);

// A room row's count: decimal, "999+" above 999.
std::string count_text(std::uint64_t n);
// A tab's count: decimal, "99+" from 100.
std::string tab_count_text(std::uint64_t n);

struct RowBadge {
    std::string text;
    bool emphasis = false;
    bool operator==(const RowBadge&) const = default;
};
std::optional<RowBadge> row_badge(const RoomEntry& room);
// The second line: the invitation text for an invitation, else the preview.
std::string row_subtitle(const RoomEntry& room);

// The rooms of a folder that exist and count as unread.
std::uint64_t folder_unread_count(const std::vector<RoomEntry>& rooms, const folders::ChatFolder& folder);
// The room ids of the folder with this id; empty when there is none.
std::set<std::string> folder_rooms(const folders::FolderDocument& document, std::string_view folder_id);
bool has_folder(const folders::FolderDocument& document, std::string_view folder_id);

// "Добро пожаловать, {}": the first word of the display name, else the user id's local part.
std::string greeting_name(const std::optional<std::string>& display_name, std::string_view user_id);
// Everything after the first ":" of the user id; empty without one.
std::string server_name(std::string_view user_id);

inline constexpr float kSidebarMin = 280.0f;
inline constexpr float kSidebarMax = 400.0f;
float clamp_sidebar_width(float width);
// The width a drag gives, or nothing when it moves less than half a pixel.
std::optional<float> dragged_sidebar_width(float pointer_x, float root_left, float current);

// Every room that is not an invitation, in list order, for the history crawler.
std::vector<session::CrawlRoom> joined_rooms(const std::vector<RoomEntry>& rooms);

struct ToastPrefs {
    bool notifications = true;
    bool mentions_only_large = true;
    bool preview = true;
    bool sound = true;
};
// The toast a notice becomes, or nothing.
std::optional<platform::ToastRequest> decide_toast(const backend::NotificationNotice& notice, const ToastPrefs& prefs,
                                                   bool window_active);

struct Banner {
    std::string title;
    std::string body;  // begins with a space when not empty
    bool operator==(const Banner&) const = default;
};
// `disk_full`: the sync failed because the disk is full, which no waiting for the network mends.
std::optional<Banner> sync_banner(session::SyncStatus status, std::string_view user_id, bool disk_full = false);

// Whether a batch fits a list of `size` entries, checked before anything is applied.
bool batch_fits(const backend::RoomListUpdate& batch, std::size_t size);

}  // namespace kivo::ui::main_view
