/*
 * Derives the two parts of a video's file name, the extension from its MIME type and the stem from
 * its given name. An unlisted type yields no extension, whereas the stem is never empty.
 */
#include "ui/room/media_files.h"

#include <algorithm>
#include <array>
#include <utility>

#include "backend/media_download.h"

namespace kivo::ui::room {

namespace {

// Keys must be lower case, since the lookup lower-cases only its input.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kVideoTypes = {{
    {"video/mp4", "mp4"},
    {"video/webm", "webm"},
    {"video/ogg", "ogv"},
    {"video/quicktime", "mov"},
    {"video/x-matroska", "mkv"},
    {"video/mpeg", "mpeg"},
    {"video/3gpp", "3gp"},
    {"video/x-msvideo", "avi"},
}};

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string> video_extension(std::string_view mime) {
    // Parameters are dropped first: "Video/MP4; codecs=x" becomes "video/mp4" and gives "mp4".
    if (const auto semicolon = mime.find(';'); semicolon != std::string_view::npos) mime = mime.substr(0, semicolon);
    std::string lower(trim_spaces(mime));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const auto& [type, extension] : kVideoTypes)
        if (lower == type) return std::string(extension);
    return std::nullopt;
}

std::string video_file_stem(std::string_view name) {
    std::string safe = backend::suggested_file_name(name);
    // Only the last extension goes, so "trip.day1.mp4" gives "trip.day1"; a dot in first place is
    // not taken as an extension.
    if (const auto dot = safe.rfind('.'); dot != std::string::npos && dot > 0) safe.erase(dot);
    while (!safe.empty() && (safe.back() == ' ' || safe.back() == '.')) safe.pop_back();
    // A stem of only dots and spaces has been stripped to nothing by now.
    return safe.empty() ? std::string("видео") : safe;
}

}  // namespace kivo::ui::room
