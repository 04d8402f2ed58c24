// Notification groups and text and the badge picture: the same on every system.
#include <array>
#include <utility>

#include <gtest/gtest.h>

#include "platform/desktop.h"

namespace kp = kivo::platform;

namespace {

// The group is a 64-bit hash written as 16 hex digits, so its length does not depend on the id.
// The byte 0xFF follows the id, hence even an empty id hashes one byte.
TEST(ToastGroup, IsSipHash13OfTheIdAndA0xFFByte) {
    // Reference values from an independent SipHash-1-3 (keys 0) over the same bytes.
    EXPECT_EQ(kp::toast_group("!abc:example.org"), "ce11bf3151720d1a");
    EXPECT_EQ(kp::toast_group(""), "30406ea523c53def");
    EXPECT_EQ(kp::toast_group("a-long-room-id-that-is-more-than-eight-bytes"), "58b6ec37b4f450df");
    EXPECT_EQ(kp::toast_group(std::string(10000, 'x')).size(), 16u);
    EXPECT_NE(kp::toast_group("!a:x"), kp::toast_group("!b:x"));
}

TEST(ToastText, EscapesTheFourCharactersOnce) {
    EXPECT_EQ(kp::xml_escape(R"(a & <b> "c" 'd')"), R"(a &amp; &lt;b&gt; &quot;c&quot; 'd')");
    // Text that looks escaped is still plain text: its ampersand is escaped again and the rest
    // stays as it is.
    EXPECT_EQ(kp::xml_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(kp::xml_escape("Привет"), "Привет");
}

TEST(ToastText, Document) {
    // Without a detail line the middle text element is left out, not written empty. The last
    // argument adds nothing when true and the silent audio element when false.
    EXPECT_EQ(
        kp::toast_xml("Ева <3", std::nullopt, "a&b", true),
        R"(<toast><visual><binding template="ToastGeneric"><text>Ева &lt;3</text><text>a&amp;b</text></binding></visual></toast>)");
    EXPECT_EQ(
        kp::toast_xml("T", std::string("D"), "B", false),
        R"(<toast><visual><binding template="ToastGeneric"><text>T</text><text>D</text><text>B</text></binding></visual><audio silent="true"/></toast>)");
}

TEST(Badge, LabelTooltipAndFont) {
    struct Case {
        std::uint64_t count;
        const char* label;
        int font;
    };
    // 99 is the last count shown in full; from 100 the three-character label 99+ gets the smaller
    // font. The tooltip keeps the real number.
    for (auto c :
         {Case{1, "1", 20}, Case{5, "5", 20}, Case{99, "99", 20}, Case{100, "99+", 14}, Case{1000, "99+", 14}}) {
        EXPECT_EQ(kp::badge_label(c.count), c.label) << c.count;
        EXPECT_EQ(kp::badge_font_height(kp::badge_label(c.count)), c.font) << c.count;
    }
    EXPECT_EQ(kp::badge_tooltip(100), "Непрочитанных чатов: 100");
    EXPECT_EQ(kp::badge_tooltip(1000), "Непрочитанных чатов: 1000");
}

// Rows lie one after another, four bytes to a pixel in the order blue, green, red, alpha: pixel
// (1, 15) starts at (15 * 32 + 1) * 4 = 1924.
std::array<int, 4> pixel(const kp::BadgePixels& px, int x, int y) {
    const auto* p = &px[static_cast<std::size_t>(y * kp::kBadgeSize + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(Badge, DiscIsRedOpaqueInsideAndClearInTheCorners) {
    const auto px = kp::badge_disc();
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
        EXPECT_EQ(pixel(px, x, y), (std::array<int, 4>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(px, 15, 15), (std::array<int, 4>{28, 43, 196, 255}));
    EXPECT_EQ(pixel(px, 1, 15), (std::array<int, 4>{28, 43, 196, 255}));  // 14.5 px out: still whole
    // The rim at 15.508 px: coverage 0.492, each byte truncated.
    EXPECT_EQ(pixel(px, 0, 15), (std::array<int, 4>{13, 21, 96, 125}));
}

TEST(Badge, SealingRestoresTheInsideAlphaOnly) {
    auto px = kp::badge_disc();
    // What drawing white text may leave: cleared alpha inside the disc and on the rim.
    px[static_cast<std::size_t>((16 * 32 + 16) * 4 + 3)] = 0;
    // Pixel (1, 15) lies 14.508 px from the centre at 15.5 and is wholly covered, so sealing sets
    // it back to 255. Pixel (0, 15) is on the rim at 15.508 px and keeps the 7 it was left with.
    px[static_cast<std::size_t>((15 * 32 + 1) * 4 + 3)] = 3;
    px[static_cast<std::size_t>((15 * 32 + 0) * 4 + 3)] = 7;
    kp::seal_badge_alpha(px);
    EXPECT_EQ(pixel(px, 16, 16)[3], 255);
    EXPECT_EQ(pixel(px, 1, 15)[3], 255);
    EXPECT_EQ(pixel(px, 0, 15)[3], 7);
    EXPECT_EQ(pixel(px, 0, 0)[3], 0);
}

}  // namespace
