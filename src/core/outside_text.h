#pragma once
// Text from outside (display names, room names, file names) made safe to draw beside our own:
// explicit direction controls inside it are dropped (so "a<RLO>exe.txt" cannot pass for
// "atxt.exe"), a run of combining marks is cut to a few (a name with 500 accents would stack
// across other rows), and the whole is wrapped in a first-strong isolate so it cannot reorder the
// text around it. For display only: the stored text is never changed. Invalid UTF-8 is repaired.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::unicode {

// Combining marks kept after one base character.
inline constexpr std::size_t kMaxCombiningMarks = 4;

// U+2068 FIRST STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE.
inline constexpr std::string_view kFirstStrongIsolate = "\u2068";
inline constexpr std::string_view kPopIsolate = "\u2069";

// The text without direction controls and emoji presentation selectors, with capped runs of
// marks, not yet isolated.
std::string tame_outside_text(std::string_view text);
// The text without U+FE0F, the emoji presentation selector. Neither the UI fonts nor the colour
// emoji font has a glyph for it, so the text engine takes it from a third face and cuts a joined
// emoji (❤️‍🔥) in two; the colour font draws its emoji in colour without it. For display only.
std::string without_emoji_selectors(std::string_view text);
// The same inside a first-strong isolate; the empty text stays empty.
std::string isolate_outside_text(std::string_view text);

}  // namespace kivo::unicode
