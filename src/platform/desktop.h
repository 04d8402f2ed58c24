#pragma once
// The pure parts of the desktop integration, shared by the Linux and Windows sides and free of Qt:
// notification groups and text, the badge picture, the launcher entry's text.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::platform {

// ---- notifications ----

// The group of a room's notifications: 16 lower-case hex digits of SipHash-1-3 (keys 0) over the
// room id's UTF-8 bytes followed by one 0xFF byte.
std::string toast_group(std::string_view room_id);

// "&" first, then "<", ">" and the double quote; everything else stays.
std::string xml_escape(std::string_view text);

// The Windows toast document: title, optional detail, body; silent toasts end with
// <audio silent="true"/>.
std::string toast_xml(std::string_view title, const std::optional<std::string>& detail, std::string_view body,
                      bool sound);

// ---- badge ----

inline constexpr int kBadgeSize = 32;
// 32 x 32 pixels, rows top-down, bytes blue, green, red, alpha, premultiplied.
using BadgePixels = std::array<std::uint8_t, kBadgeSize * kBadgeSize * 4>;

// The count in decimal below 100, else "99+".
std::string badge_label(std::uint64_t count);
// "Непрочитанных чатов: " and the full count.
std::string badge_tooltip(std::uint64_t count);
// The label's character height in pixels: 20 for one or two characters, 14 for "99+".
int badge_font_height(std::string_view label);
// The red disc (#C42B1C, radius 16, a one-pixel soft rim), transparent outside.
BadgePixels badge_disc();
// After the label was drawn over the disc: every pixel within 15 px of the centre is opaque again.
void seal_badge_alpha(BadgePixels& pixels);

// ---- launcher entry (freedesktop) ----

// The desktop-file id the program announces: "chat.kivo.desktop.desktop".
std::string desktop_file_name();
// One Exec argument, quoted and escaped as the desktop-entry format asks (quoting rule, "%%", then
// the string escapes). nullopt when the text cannot stand in a desktop file (not UTF-8, NUL).
std::optional<std::string> desktop_exec_arg(std::string_view arg);
// The whole desktop entry that starts `executable`, or nullopt when its path cannot be written.
std::optional<std::string> desktop_entry_text(const std::filesystem::path& executable);

}  // namespace kivo::platform
