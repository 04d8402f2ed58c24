#pragma once
// The Matrix permalink prefix that mention links, room links and the renderer's permalink test share,
// and the rule for which link targets a message may carry.
#include <string>
#include <string_view>

namespace kivo::content {

inline constexpr std::string_view kPermalinkPrefix = "https://matrix.to/#/";
static_assert(kPermalinkPrefix.size() == 20);

// A link from someone else's message may only open the web or a mail program: http, https and mailto
// (any letter case), or a Matrix URI ("matrix:"), which the program opens itself. Anything else,
// relative addresses included, stays plain text.
bool is_allowed_link(std::string_view target);

// The text after the permalink prefix with "%XX" escapes decoded; an escape that is not two hex
// digits is kept as written.
std::string percent_decode(std::string_view text);

}  // namespace kivo::content
