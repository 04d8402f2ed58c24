#pragma once
// What the room screen shows, worked out from the view's state: the header's subtitle, the typing
// line, the pinned bar, the jump button's badge and the one-line summary of a message. Pure.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/message_entry.h"
#include "content/room_entry.h"
#include "content/timeline_entry.h"

namespace kivo::ui::room {

// The error of a room task whose run time went away under it.
inline constexpr const char* kInterrupted = "операция прервана";

struct MemberProfile {
    std::string display_name;
    std::optional<std::string> avatar_url;
};

// A direct chat: the partner's id (empty without one); a room: the topic's first line, trimmed,
// or the member count when there is no topic to show.
std::string room_subtitle(const content::RoomEntry& room);

// "{} печатает…", "{} и {} печатают…", "{} и ещё {} печатают…"; empty for nobody. Each person by
// the first word of their display name (the user id without a profile), tamed and isolated.
std::string typing_line(const std::vector<std::string>& user_ids, const std::map<std::string, MemberProfile>& profiles);

// The pinned bar for n pinned events showing index i (clamped): title, segment count, lit segment.
struct PinnedBar {
    std::string title;
    std::size_t shown = 0;
    std::size_t segments = 0;
    std::size_t active_segment = 0;
};
PinnedBar pinned_bar(std::size_t count, std::size_t index);

// The unread badge of the jump button: the larger counter, "999+" from 1000; empty for none.
std::string jump_badge(const content::RoomEntry& room);

// One line for the reply and edit banners.
std::string message_summary_text(const content::MessageEntry& message);

// The newest message row whose record has the editable flag.
const content::MessageEntry* last_editable_message(const std::vector<content::TimelineEntry>& rows);

// Drops from `typing` the senders of the last 20 rows' messages newer than 15 s before `now_ms`.
std::vector<std::string> typing_without_fresh_senders(std::vector<std::string> typing,
                                                      const std::vector<content::TimelineEntry>& rows,
                                                      std::uint64_t now_ms);

}  // namespace kivo::ui::room
