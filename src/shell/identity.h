#pragma once
// Generated identity colours and avatar initials of users and rooms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/palette.h"

namespace kivo::ui {

// FNV-1a 32-bit hash of the identifier's UTF-8 bytes, modulo 360 (61 for an empty identifier).
unsigned identity_hue(std::string_view id);
// Background of an avatar without an image.
theme::Hsla avatar_color(std::string_view id, bool dark);
// Sender names in message views and search results.
theme::Hsla name_color(std::string_view id, bool dark);
// One or two upper-case letters of a display name or Matrix identifier, "?" when there are none.
std::string avatar_initials(std::string_view name);
// A role colour text such as "#e01b24": six hex digits after any number of "#", blanks around it
// allowed; nothing when it does not read.
std::optional<theme::Rgb> parse_hex_color(std::string_view text);

}  // namespace kivo::ui
