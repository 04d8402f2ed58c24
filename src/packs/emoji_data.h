#pragma once
// The emoji catalogue document built into the program (generated at build time into the target
// kivo_emoji_data): minified UTF-8 JSON, an array of {"name", "emoji": [[emoji, keywords], ...]}.
#include <string_view>

namespace kivo::emoji {

std::string_view catalogue_document();

}  // namespace kivo::emoji
