#pragma once
// The timeline's pure rules: where a sender run begins, the size a picture is drawn at, and the file
// size text. No Qt here, so they are tested with tables.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/timeline_entry.h"

namespace kivo::ui::room {

// Messages of one sender less than this far apart form one run (the avatar and name show once).
inline constexpr std::uint64_t kGroupGapMs = 300'000;

// Whether row `i` (library order, oldest first) begins a sender run: every row that is not a message
// does; a message does unless the nearest row above it that is not hidden is a message of the same
// sender at most five minutes older.
bool starts_message_group(const std::vector<content::TimelineEntry>& rows, std::size_t i);

struct DisplaySize {
    float width = 0;
    float height = 0;
    float radius = 0;
    friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

// The box a picture is drawn in, known before it loads (so a late picture never moves the list).
DisplaySize media_display_size(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height, bool sticker);

// "999 байт", "1,2 КБ", "5,0 ГБ": decimal units, one digit after the comma.
std::string format_file_size(std::uint64_t bytes);

// The one-line text naming a message in the composer's reply and edit banners.
std::string message_summary_text(const content::MessageContent& content);

// A reader's name while the member list has not loaded: the localpart without its "@".
std::string reader_fallback_name(std::string_view user_id);
// "Прочитали: a, b, c и ещё 2", or "Прочитано" in a direct chat.
std::string receipt_line(const std::vector<std::string>& names, bool direct);

}  // namespace kivo::ui::room
