/*
 * Pins the SVG text produced for asset paths of the form kivo-icon/name/size/width.svg and the
 * icon table behind it. The first tests go straight from a path to a document and compare it whole
 * or in parts. The last one follows an icon from its enum value through name, path data and asset
 * path to the document, so a break between those steps shows up there.
 */
#include "shell/icons.h"

#include <gtest/gtest.h>

#include <set>

#include "shell/float_text.h"

using namespace kivo::ui;

namespace {
const std::string kHead = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none">)";
}

TEST(Icons, StrokedIconScalesItsLineWidth) {
    EXPECT_EQ(kHead.size(), 72u);
    // Icons are drawn in a 16-unit view box, so a 1.7 line shown at size 13 must be 1.7 * 16 / 13
    // = 2.0923078 units wide in the document.
    const std::string width = kivo::format_plain_float(1.7f * 16.0f / 13.0f);
    EXPECT_EQ(icon_document("kivo-icon/check/13/1.7.svg"),
              kHead + R"(<path d="M3 8.5L6.5 12L13 4.5" stroke="black" stroke-width=")" + width +
                  R"(" stroke-linecap="round" stroke-linejoin="round"/></svg>)");
    // 1.5 * 16 / 12 is exactly 2, which must appear without a decimal part.
    auto at12 = icon_document("kivo-icon/send/12/1.5.svg");
    ASSERT_TRUE(at12);
    EXPECT_NE(at12->find(R"(d="M8 13V3 M3.5 7.5L8 3L12.5 7.5" stroke="black" stroke-width="2")"), std::string::npos);
}

TEST(Icons, FilledAndMixedIcons) {
    EXPECT_EQ(icon_document("kivo-icon/play/16/1.5.svg"),
              kHead + R"(<path d="M4.5 2.3L13.5 8L4.5 13.7Z" fill="black"/></svg>)");
    auto bell_dot = icon_document("kivo-icon/bell-dot/16/1.5.svg");
    ASSERT_TRUE(bell_dot);
    const auto stroke_at = bell_dot->find(R"(stroke-width="1.5")");
    const auto fill_at = bell_dot->find(R"(d="M12.5 2a1.5 1.5 0 1 0 3 0a1.5 1.5 0 1 0 -3 0Z" fill="black")");
    ASSERT_NE(stroke_at, std::string::npos);
    ASSERT_NE(fill_at, std::string::npos);
    // SVG paints later elements over earlier ones, so the dot has to follow the outline.
    EXPECT_LT(stroke_at, fill_at);
    EXPECT_EQ(icon_path_data("bell-dot")->stroke, icon_path_data("bell")->stroke);
}

TEST(Icons, MalformedPathsAreNotFound) {
    // Names are case-sensitive, and a missing or an extra segment is refused. Size 0 would mean
    // dividing by zero when the line width is scaled, and inf is text that common float parsers
    // accept.
    for (const char* path : {"", "kivo-icon/", "kivo-icon/a.svg", "kivo-icon/unknown/16/1.5.svg",
                             "kivo-icon/check/16.svg", "kivo-icon/check/x/1.5.svg", "kivo-icon/check/16/1.5.png",
                             "kivo-icon/check/16/y.svg", "kivo-icon/check/0/1.5.svg", "kivo-icon/check/16/1.5/2.svg",
                             "kivo-icon/Check/16/1.5.svg", "kivo-icon/check/inf/1.5.svg", "icons/check/16/1.5.svg"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(icon_document(path).has_value());
    }
}

TEST(Icons, EveryIconHasANameAPathAndADocument) {
    std::set<std::string_view> names;
    for (int i = 0; i < kIconCount; ++i) {
        const auto icon = static_cast<IconName>(i);
        const auto name = icon_name(icon);
        SCOPED_TRACE(std::string(name));
        // The set holds views, so the names must outlive the loop; a duplicate makes insert report
        // false.
        EXPECT_TRUE(names.insert(name).second);
        EXPECT_EQ(icon_from_name(name), icon);
        const auto paths = icon_path_data(name);
        ASSERT_TRUE(paths);
        // Line icons, except the filled play and pause and the bell with its filled dot.
        const bool filled = name == "play" || name == "pause" || name == "bell-dot";
        const bool stroked = name != "play" && name != "pause";
        EXPECT_EQ(!paths->fill.empty(), filled);
        EXPECT_EQ(!paths->stroke.empty(), stroked);
        auto doc = icon_document(icon_asset_path(icon, 14, 1.5f));
        ASSERT_TRUE(doc);
        EXPECT_TRUE(doc->starts_with(kHead));
        EXPECT_TRUE(doc->ends_with("</svg>"));
    }
    // The order of the set is fixed: it is the order of IconName.
    const char* const order[kIconCount] = {
        "plus",  "search",   "members",  "info",      "smile",         "send",         "lock",
        "bell",  "bell-dot", "bell-off", "phone",     "chevron-down",  "chevron-left", "copy",
        "check", "download", "pin",      "folder",    "xmark",         "reply",        "add-reaction",
        "clock", "play",     "pause",    "paperclip", "chevron-right", "chevron-up",   "crown"};
    // Too few names would leave null entries at the end of the array, so a new icon needs its name
    // added here too.
    for (int i = 0; i < kIconCount; ++i) EXPECT_EQ(icon_name(static_cast<IconName>(i)), order[i]) << i;
    EXPECT_EQ(icon_name(IconName::Plus), "plus");
    EXPECT_EQ(icon_name(IconName::Crown), "crown");
    EXPECT_EQ(icon_name(IconName::AddReaction), "add-reaction");
    EXPECT_FALSE(icon_path_data("nope"));
    EXPECT_EQ(icon_asset_path(IconName::Check, 14, 1.5f), "kivo-icon/check/14/1.5.svg");
    EXPECT_EQ(icon_asset_path(IconName::ChevronLeft, 14, 1.8f), "kivo-icon/chevron-left/14/1.8.svg");
}
