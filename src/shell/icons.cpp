/*
 * Keeps the icons as SVG path strings in a constant table and serves them by enum value, by name
 * or as a whole SVG document. A request travels as text: icon_asset_path packs name, size and
 * stroke width into a path, and icon_document takes such a path apart, looks the name up and
 * builds the document. The two must agree on the path's layout, and the lookups rely on the table
 * having the order of the enum.
 */
#include "shell/icons.h"

#include <array>
#include <charconv>
#include <cmath>

#include "shell/float_text.h"

namespace kivo::ui {
namespace {

// The name becomes one segment of an asset path, so it must not contain a slash.
struct IconDef {
    std::string_view name;
    IconPaths paths;
};

// bell and bell-dot share this outline, while kBellOff repeats it and adds a diagonal, so a change
// to the bell's shape belongs in both strings.
constexpr std::string_view kBell =
    "M3 11.5Q4.4 10.4 4.4 8.2L4.4 6.6C4.4 1.8 11.6 1.8 11.6 6.6L11.6 8.2Q11.6 10.4 13 11.5Z M6.6 13.6Q8 14.8 9.4 13.6";
constexpr std::string_view kBellOff =
    "M3 11.5Q4.4 10.4 4.4 8.2L4.4 6.6C4.4 1.8 11.6 1.8 11.6 6.6L11.6 8.2Q11.6 10.4 13 11.5Z M6.6 13.6Q8 14.8 9.4 13.6 "
    "M2.5 2.5L13.5 13.5";

// Index order is the order of IconName.
constexpr std::array<IconDef, kIconCount> kIcons = {{
    {"plus", {"M8 3V13 M3 8H13", ""}},
    {"search", {"M2.2 7a4.8 4.8 0 1 0 9.6 0a4.8 4.8 0 1 0 -9.6 0Z M10.4 10.4L14 14", ""}},
    {"members",
     {"M3.5 5.5a2.5 2.5 0 1 0 5 0a2.5 2.5 0 1 0 -5 0Z M1.5 13.5C1.5 10.8 3.5 9.5 6 9.5C8.5 9.5 10.5 10.8 10.5 13.5 "
      "M10.5 3.2a2.3 2.3 0 0 1 0 4.6 M12 9.8C13.6 10.3 14.5 11.6 14.5 13.5",
      ""}},
    {"info", {"M1.8 8a6.2 6.2 0 1 0 12.4 0a6.2 6.2 0 1 0 -12.4 0Z M8 7.2V11.2 M8 4.9V5", ""}},
    {"smile", {"M1.8 8a6.2 6.2 0 1 0 12.4 0a6.2 6.2 0 1 0 -12.4 0Z M5.4 9.6Q8 12 10.6 9.6 M6 6.2V6.9 M10 6.2V6.9", ""}},
    {"send", {"M8 13V3 M3.5 7.5L8 3L12.5 7.5", ""}},
    {"lock",
     {"M4.5 6.5H11.5Q13 6.5 13 8V13Q13 14.5 11.5 14.5H4.5Q3 14.5 3 13V8Q3 6.5 4.5 6.5Z M5.5 6.5V4.5a2.5 2.5 0 0 1 5 0V6.5",
      ""}},
    {"bell", {kBell, ""}},
    {"bell-dot", {kBell, "M12.5 2a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0 -3 0Z"}},
    {"bell-off", {kBellOff, ""}},
    {"phone",
     {"M5.6 2.2L3.6 2.6Q2.2 3 2.4 4.6Q3.3 9.2 7.8 12.9Q9.8 14.2 11.6 13.6L13.5 12.7Q14 12.2 13.6 11.6L11.6 9.8Q11 9.4 "
      "10.4 9.9L9.6 10.7Q7.2 9.4 5.5 6.6L6.3 5.8Q6.8 5.2 6.4 4.6Z",
      ""}},
    {"chevron-down", {"M4 6L8 10L12 6", ""}},
    {"chevron-left", {"M10 4L6 8L10 12", ""}},
    {"copy",
     {"M6.5 5.5H12Q13.5 5.5 13.5 7V12.5Q13.5 14 12 14H6.5Q5 14 5 12.5V7Q5 5.5 6.5 5.5Z M11 5.5V4Q11 2.5 9.5 2.5H4Q2.5 "
      "2.5 2.5 4V9.5Q2.5 11 4 11H5",
      ""}},
    {"check", {"M3 8.5L6.5 12L13 4.5", ""}},
    {"download", {"M8 2.5V10.5 M4.5 7L8 10.5L11.5 7 M3 13.5H13", ""}},
    {"pin", {"M6 2.5H10 M6.5 2.5V6.5L4.5 9.5H11.5L9.5 6.5V2.5 M8 9.5V14", ""}},
    {"folder", {"M2 4.5Q2 3 3.5 3H6.2L7.8 4.6H12.5Q14 4.6 14 6.1V11.5Q14 13 12.5 13H3.5Q2 13 2 11.5Z", ""}},
    {"xmark", {"M4 4L12 12 M12 4L4 12", ""}},
    {"reply", {"M6.5 3.5L2.5 7.5L6.5 11.5 M2.5 7.5H9.5Q13.5 7.5 13.5 11.5V12.5", ""}},
    {"add-reaction",
     {"M13.9 7.2A6 6 0 1 1 8.8 2.1 M5.4 9.6Q8 12 10.6 9.6 M6 6.2V6.9 M10 6.2V6.9 M12.5 1.5V5.5 M10.5 3.5H14.5", ""}},
    {"clock", {"M1.5 8a6.5 6.5 0 1 0 13 0a6.5 6.5 0 1 0 -13 0Z M8 4.5V8L10.5 9.5", ""}},
    {"play", {"", "M4.5 2.3L13.5 8L4.5 13.7Z"}},
    {"pause",
     {"",
      "M4 3.5Q4 2.5 5 2.5H6Q7 2.5 7 3.5V12.5Q7 13.5 6 13.5H5Q4 13.5 4 12.5Z M9 3.5Q9 2.5 10 2.5H11Q12 2.5 12 "
      "3.5V12.5Q12 13.5 11 13.5H10Q9 13.5 9 12.5Z"}},
    {"paperclip",
     {"M13 7.5L8 12.5Q5.8 14.7 3.6 12.5Q1.4 10.3 3.6 8.1L8.6 3.1Q10.1 1.6 11.6 3.1Q13.1 4.6 11.6 6.1L6.8 10.9Q6 11.7 "
      "5.2 10.9Q4.4 10.1 5.2 9.3L9.6 4.9",
      ""}},
    {"chevron-right", {"M6 4L10 8L6 12", ""}},
    {"chevron-up", {"M4 10L8 6L12 10", ""}},
    {"crown", {"M2.5 5L5 10.5H11L13.5 5L10.5 7.5L8 3L5.5 7.5Z M4.5 13H11.5", ""}},
}};

// Accepts a text only if all of it is one finite number. Zero and negative values pass, so range
// checks are left to the caller.
std::optional<float> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    float value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // The pointer test refuses trailing text such as "12px"; isfinite is needed because from_chars
    // also reads "inf" and "nan".
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// The enum value is used as an index without a check, so it must be one of the declared icons.
std::string_view icon_name(IconName icon) { return kIcons[static_cast<std::size_t>(icon)].name; }

// Scans for an exact, case-sensitive match; the index found is the enum value.
std::optional<IconName> icon_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kIcons.size(); ++i)
        if (kIcons[i].name == name) return static_cast<IconName>(i);
    return std::nullopt;
}

// The returned views point at string literals, so they stay valid for the whole run.
std::optional<IconPaths> icon_path_data(std::string_view name) {
    auto icon = icon_from_name(name);
    if (!icon) return std::nullopt;
    return kIcons[static_cast<std::size_t>(*icon)].paths;
}

// A bell at size 16 with stroke 1.5 gives "kivo-icon/bell/16/1.5.svg".
std::string icon_asset_path(IconName icon, float size, float stroke) {
    return std::string(kIconPrefix) + std::string(icon_name(icon)) + "/" + format_plain_float(size) + "/" +
           format_plain_float(stroke) + ".svg";
}

std::optional<std::string> icon_document(std::string_view path) {
    constexpr std::string_view kSuffix = ".svg";
    // The length test makes sure that prefix and suffix fit side by side, so the unsigned
    // subtraction for the middle part cannot wrap.
    if (path.size() < kIconPrefix.size() + kSuffix.size() || !path.starts_with(kIconPrefix) || !path.ends_with(kSuffix))
        return std::nullopt;
    std::string_view rest = path.substr(kIconPrefix.size(), path.size() - kIconPrefix.size() - kSuffix.size());
    const auto first = rest.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = rest.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto paths = icon_path_data(rest.substr(0, first));
    const auto size = parse_number(rest.substr(first + 1, second - first - 1));
    // Everything after the second slash has to be the stroke, so a path with a further slash fails
    // as a number.
    const auto stroke = parse_number(rest.substr(second + 1));
    // A zero size would make the line infinitely wide.
    if (!paths || !size || !stroke || *size <= 0) return std::nullopt;

    // The view box is the drawing grid whatever the size; size enters the document only through
    // the stroke width.
    std::string doc = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none">)";
    if (!paths->stroke.empty()) {
        doc += R"(<path d=")";
        doc += paths->stroke;
        doc += R"(" stroke="black" stroke-width=")";
        // Converts pixels to grid units: a stroke of 1.5 at size 24 becomes 1.5 * 16 / 24 = 1
        // unit, which is 1.5 pixels again once 16 units are drawn across 24 pixels.
        doc += format_plain_float(*stroke * 16.0f / *size);
        doc += R"(" stroke-linecap="round" stroke-linejoin="round"/>)";
    }
    // Written after the stroke, so a filled part such as the dot of bell-dot is painted on top of
    // the outline.
    if (!paths->fill.empty()) {
        doc += R"(<path d=")";
        doc += paths->fill;
        doc += R"(" fill="black"/>)";
    }
    doc += "</svg>";
    return doc;
}

}  // namespace kivo::ui
