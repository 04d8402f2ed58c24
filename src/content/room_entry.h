#pragma once
// The display record of one room: a snapshot replaced as a whole on every change of the room.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/list_edits.h"
#include "content/shared_string.h"
#include "matrix/client/room_info.h"
#include "matrix/client/timeline_build.h"

namespace kivo::content {

// The room's own notification choice; travels to the backend as one signed byte.
enum class RoomNotifyMode : std::int8_t { Default = -1, AllMessages = 0, MentionsOnly = 1, Muted = 2 };

struct RoomEntry {
    std::optional<std::uint64_t> last_activity;  // ms since the epoch; absent without a latest event
    SharedString name;
    SharedString preview;
    std::optional<SharedString> avatar_url;
    std::optional<SharedString> topic;
    std::optional<SharedString> dm_user_id;  // only for a direct chat
    std::string room_id;
    std::uint64_t unread_messages = 0;
    std::uint64_t unread_notifications = 0;
    std::uint64_t unread_mentions = 0;
    std::uint64_t member_count = 0;
    bool is_direct = false;
    bool is_pinned = false;
    bool is_low_priority = false;
    bool is_encrypted = false;
    bool is_invite = false;
    bool is_marked_unread = false;
    bool latest_is_call = false;
    bool has_active_call = false;
    RoomNotifyMode notify_mode = RoomNotifyMode::Default;
    friend bool operator==(const RoomEntry&, const RoomEntry&) = default;
};

RoomNotifyMode notify_mode_of(const std::optional<mx::RoomNotificationMode>& mode);

// Never fails: a missing piece gives the field's empty or false value. `sending` is the user's newest
// message still in the send queue (being sent or failed), which is newer than any remote event.
RoomEntry build_room_entry(const mx::RoomInfo& room, const mx::LocalEcho* sending = nullptr);

// The preview line of a room's latest event and whether that event is a call.
struct LatestPreview {
    std::string text;
    std::optional<std::uint64_t> time;
    bool is_call = false;
};
LatestPreview latest_event_preview(const mx::LatestEvent& latest, bool is_direct);
LatestPreview local_echo_preview(const mx::LocalEcho& echo);

ListSplice<RoomEntry> map_room_list_diff(std::size_t& tracked_length, const mx::VectorDiff<RoomEntry>& change);

// False when the edit does not fit the list (the list is then unchanged and needs a whole resend).
[[nodiscard]] bool apply_room_entry_diff(const ListSplice<RoomEntry>& splice, std::vector<RoomEntry>& rooms);

}  // namespace kivo::content
