#pragma once
// Text from outside (display names, room names, file names) made safe to draw beside our own:
// explicit direction controls inside it are dropped, so "a<RLO>exe.txt" cannot pass for
// "atxt.exe" and a name cannot turn the sentence around it; a run of combining marks is cut to a
// few (a name with 500 accents would stack across other rows). A sentence of ours holding a name
// isolates the name (below) rather than going through here whole, which would drop the isolates.
// For display only: the stored text is never changed. Invalid UTF-8 is repaired.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::unicode {

// Combining marks kept after one base character.
inline constexpr std::size_t kMaxCombiningMarks = 4;

// The text without direction controls and emoji presentation selectors, with capped runs of
// marks.
std::string tame_outside_text(std::string_view text);
// A name from outside as it is drawn inside one of our own sentences: tamed, then set between
// FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE. Inside, the name takes its own direction;
// outside, it counts as one neutral character, so a Hebrew or Arabic name neither turns the
// sentence right-to-left (when it comes first) nor carries our quotes and words around it. For
// display only: never into a stored, indexed or sent text. A label holding only the name is its
// own paragraph and needs no isolate. Nothing stays nothing.
std::string isolate_outside_text(std::string_view text);
// The text without U+FE0F, the emoji presentation selector. Neither the UI fonts nor the colour
// emoji font has a glyph for it, so the text engine takes it from a third face and cuts a joined
// emoji (❤️‍🔥) in two; the colour font draws its emoji in colour without it. For display only.
std::string without_emoji_selectors(std::string_view text);

}  // namespace kivo::unicode
