#pragma once
// The Russian names of the 64 emoji of the Matrix SAS table, by index.
#include <array>
#include <string>
#include <string_view>

namespace kivo::security {

extern const std::array<std::string_view, 64> kSasEmojiNames;

// The name shown under an emoji; an index outside the table keeps the library's description.
std::string sas_emoji_name(int index, std::string_view description);

}  // namespace kivo::security
