#pragma once
// Mentions in the composer: the "@" word at the cursor, the members that fit it, the label a pick
// inserts, and the rewrite of picked labels into Markdown links to the members' permalinks when the
// message is sent. Plain logic over UTF-8 text and byte offsets.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/room_ops.h"

namespace kivo::ui::room {

inline constexpr std::size_t kMentionQueryMaxChars = 32;
inline constexpr std::size_t kMentionCandidatesMax = 8;

struct MentionQuery {
    std::string query;  // between the "@" and the cursor
    std::size_t at_offset = 0;
    std::size_t cursor_offset = 0;
    friend bool operator==(const MentionQuery&, const MentionQuery&) = default;
};

// The "@" word that ends at `cursor` (a byte offset): the "@" starts the text or follows a space,
// a line feed or "("; the word holds no space, line feed or "@" and at most 32 characters.
std::optional<MentionQuery> find_mention_query(std::string_view text, std::size_t cursor);

// The members that fit the query, best first, at most 8; the own user is never among them.
std::vector<backend::RoomMemberEntry> mention_candidates(const MentionQuery& query,
                                                         const std::vector<backend::RoomMemberEntry>& members,
                                                         std::string_view own_user_id);

// "@" and the display name; when another member has the same name, the user id follows in
// brackets, so each label names one person.
std::string mention_label(const backend::RoomMemberEntry& member, const std::vector<backend::RoomMemberEntry>& members);

struct PickedMention {
    std::string label;
    std::string user_id;
    friend bool operator==(const PickedMention&, const PickedMention&) = default;
};

// The member's matrix.to permalink; the user id percent-encoded, so no character of it can end the
// Markdown link or change the address.
std::string user_permalink(std::string_view user_id);

// Backslash before every ASCII punctuation character, line breaks as spaces: a name shows as
// written and cannot open a link, an emphasis or raw HTML.
std::string escape_markdown_text(std::string_view text);

struct RewrittenMentions {
    std::string text;                   // the Markdown source to send
    std::vector<std::string> user_ids;  // mentioned, in the order rewritten
};

// Each pick's first occurrence in the text becomes "[name](permalink)", longest labels first (so
// "@Anna Lee" is placed before "@Anna"); a pick whose label is gone is dropped.
RewrittenMentions rewrite_mentions(std::string_view text, const std::vector<PickedMention>& picked);

}  // namespace kivo::ui::room
