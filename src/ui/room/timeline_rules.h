#pragma once
// The timeline's pure rules: where a sender run begins, the size a picture is drawn at, and the file
// size text. No Qt here, so they are tested with tables.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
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
// The one message that shows read receipts: the newest sent message, with its readers other than
// its sender, in their order. None when that message has no such reader (older ones are not searched).
struct ReceiptsRow {
    std::size_t index = 0;  // library order
    std::vector<std::string> readers;
    friend bool operator==(const ReceiptsRow&, const ReceiptsRow&) = default;
};
std::optional<ReceiptsRow> receipts_row(const std::vector<content::TimelineEntry>& rows);

// The link a text body's preview card is about: the first link that is no mention or permalink pill
// and that a preview may fetch. Links after it never count, also while it has no card yet.
std::optional<std::string> preview_link(const content::RenderedBody& body);

// What a click on a link may do: open it with the system (web and mail links; a preview card only
// web links), show a Matrix permalink inside the program, or nothing.
enum class LinkOpening { System, Permalink, Refused };
LinkOpening link_opening(std::string_view href, bool from_preview);

// A click on a poll answer: from the choices shown (this view's own, else the votes the server
// reported for the user) a chosen answer is taken back; otherwise it replaces the choice of a
// one-answer poll, or is added while fewer than the limit are chosen. Beyond the limit nothing changes.
struct PollVote {
    std::set<std::string> choices;
    bool over_limit = false;
    friend bool operator==(const PollVote&, const PollVote&) = default;
};
PollVote next_poll_choices(const content::PollContent& poll, const std::optional<std::set<std::string>>& shown,
                           std::string_view own_user_id, std::string_view answer_id);
// The votes as shown: with choices of this view, the user's votes are those choices.
std::map<std::string, std::vector<std::string>> poll_tally(const content::PollContent& poll,
                                                           const std::optional<std::set<std::string>>& shown,
                                                           std::string_view own_user_id);
// "2 вариантов", "21 варианта": the count as the poll's hint and limit notice put it.
std::string poll_choice_count_text(std::uint64_t count);
// Under the question: ended, one answer or up to N, and whether results wait for the end.
std::string poll_status_text(const content::PollContent& poll);

// "Прочитали: a, b, c и ещё 2", or "Прочитано" in a direct chat; each name tamed and isolated.
std::string receipt_line(const std::vector<std::string>& names, bool direct);

}  // namespace kivo::ui::room
