/*
 * Checks the stored colours of the light and dark palettes, the conversions behind them and the
 * rule that picks a variant. Colours are kept as HSLA, so hex_of converts them back to 8-bit text
 * that can be compared with a table. The tables hold pointers to members, which lets one loop read
 * the same field from both palettes. Where 8-bit rounding would hide a difference, the tests
 * compare float components directly.
 */
#include "shell/palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

using namespace kivo::ui::theme;

namespace {

// "#rrggbb" or "#rrggbb@aa" (alpha in hundredths) of a stored colour.
std::string hex_of(const Hsla& c) {
    const Rgb rgb = hsla_to_rgb(c);
    char buf[32];
    // Rounding to the nearest step absorbs the small error of the trip through HSL; truncation
    // could turn 128 into 127.
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(std::lround(rgb.r * 255)),
                  static_cast<int>(std::lround(rgb.g * 255)), static_cast<int>(std::lround(rgb.b * 255)));
    std::string s = buf;
    if (c.a < 1.0f) {
        // Three significant digits hide the float error of values such as 0.1f. Full transparency
        // still prints, as @0.
        std::snprintf(buf, sizeof buf, "@%.3g", static_cast<double>(c.a));
        s += buf;
    }
    return s;
}

}  // namespace

TEST(Palette, HexEntriesOfBothVariants) {
    const Palette light = Palette::make(false);
    const Palette dark = Palette::make(true);
    EXPECT_FALSE(light.dark);
    EXPECT_TRUE(dark.dark);
    struct Case {
        const char* field;
        Hsla Palette::*member;
        const char* light;
        const char* dark;
    };
    // Rows marked (dark) come from a hex entry only in the dark palette. Their light value is an
    // OKLCH entry and appears again in OklchEntriesOfBothVariants, so a change there touches both
    // tables.
    const Case cases[] = {
        {"bg", &Palette::bg, "#fcfbf8", "#15171b"},
        {"bg_sidebar", &Palette::bg_sidebar, "#f3f1ec", "#1b1e23"},
        {"border", &Palette::border, "#3c2d14@0.1", "#ffffff@0.07"},
        {"hover", &Palette::hover, "#3c2d14@0.05", "#ffffff@0.045"},
        {"selected", &Palette::selected, "#e7e2d8", "#78dcc8@0.1"},
        {"border_soft", &Palette::border_soft, "#3c2d14@0.1", "#000000@0"},
        {"popover", &Palette::popover, "#ffffff", "#262a31"},
        {"overlay", &Palette::overlay, "#281e0f@0.28", "#000000@0.55"},
        {"switch_off", &Palette::switch_off, "#808080@0.35", "#808080@0.35"},
        {"text", &Palette::text, "#211e1a", "#e8e9eb"},
        {"text_muted", &Palette::text_muted, "#8d877d", "#80858e"},
        {"on_accent", &Palette::on_accent, "#ffffff", "#0c1716"},
        {"tint_05", &Palette::tint_05, "#3c2d14@0.05", "#000000@0"},
        {"divider", &Palette::divider, "#d8d2c6", "#3a3f47"},
        {"bg_subtle", &Palette::bg_subtle, "#f8f6f2", "#181b1f"},
        {"control", &Palette::control, "#3c2d14@0.07", "#ffffff@0.07"},
        {"surface", &Palette::surface, "#ffffff", "#ffffff@0.05"},
        {"surface_muted", &Palette::surface_muted, "#f3f0ea", "#ffffff@0.05"},
        {"panel", &Palette::panel, "#f3f0ea", "#22262c"},
        {"panel_alt", &Palette::panel_alt, "#ebe7df", "#1d2025"},
        {"popover_border", &Palette::popover_border, "#000000@0.15", "#ffffff@0.1"},
        {"shadow", &Palette::shadow, "#3c2d14@0.12", "#000000@0.4"},
        {"input_bg", &Palette::input_bg, "#ffffff", "#1e2126"},
        {"input_border", &Palette::input_border, "#3c2d14@0.13", "#ffffff@0.08"},
        {"tint_03", &Palette::tint_03, "#3c2d14@0.03", "#ffffff@0.025"},
        {"tint_08", &Palette::tint_08, "#3c2d14@0.08", "#ffffff@0.06"},
        {"code_bg", &Palette::code_bg, "#3c2d14@0.07", "#ffffff@0.08"},
        {"dialog_border", &Palette::dialog_border, "#000000@0.2", "#ffffff@0.12"},
        {"dialog_shadow", &Palette::dialog_shadow, "#281e0f@0.3", "#000000@0.6"},
        {"text_secondary", &Palette::text_secondary, "#5c574f", "#b2b6bd"},
        {"text_subtle", &Palette::text_subtle, "#7d776d", "#8f969e"},
        {"text_faint", &Palette::text_faint, "#9a958c", "#6b7079"},
        {"badge_muted", &Palette::badge_muted, "#b3ada2", "#4a5059"},
        {"on_badge_muted", &Palette::on_badge_muted, "#ffffff", "#e8e9eb"},
        {"tint_07", &Palette::tint_07, "#3c2d14@0.07", "#ffffff@0.06"},
        {"text_dim", &Palette::text_dim, "#7d776d", "#9aa0a8"},
        {"accent_soft (dark)", &Palette::accent_soft, "#ffe4d6", "#78dcc8@0.14"},
        {"reaction_bg (dark)", &Palette::reaction_bg, "#ffe9de", "#78dcc8@0.14"},
        {"mark_soft (dark)", &Palette::mark_soft, "#fbefc2", "#ffdc78@0.09"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The dot binds tighter than .*, so c.member is read first and then applied to the
        // palette.
        EXPECT_EQ(hex_of(light.*c.member), c.light);
        EXPECT_EQ(hex_of(dark.*c.member), c.dark);
    }
    EXPECT_EQ(light.text_strong, light.text);
    EXPECT_EQ(dark.text_strong, dark.text);
}

TEST(Palette, OklchEntriesConvertExactly) {
    const Palette light = Palette::make(false);
    // Finer than the hex check below, which would accept nearby values. Hue is a fraction of a
    // turn: 0.0555 is about 20 degrees.
    EXPECT_NEAR(light.accent.h, 0.05550510f, 1e-6);
    EXPECT_NEAR(light.accent.s, 0.60694551f, 1e-6);
    EXPECT_NEAR(light.accent.l, 0.47442043f, 1e-6);
    EXPECT_EQ(light.accent.a, 1.0f);
    EXPECT_EQ(hex_of(light.accent), "#c26030");
    // Out of gamut: the red channel is clipped, not mapped.
    EXPECT_EQ(hsla_to_rgb(light.warning_bg).r, 1.0f);
    // Exact equality demands that the dark accent come from the same conversion with these very
    // numbers.
    EXPECT_EQ(Palette::make(true).accent, oklch_to_rgb(0.76f, 0.12f, 175));
}

// The OKLCH entries, converted independently (double precision, clipped per channel) and rounded to
// 8-bit hex; an empty dark entry is a hex colour checked above.
TEST(Palette, OklchEntriesOfBothVariants) {
    const Palette light = Palette::make(false);
    const Palette dark = Palette::make(true);
    struct Case {
        const char* field;
        Hsla Palette::*member;
        const char* light;
        const char* dark;
    };
    const Case cases[] = {
        {"accent", &Palette::accent, "#c26030", "#4acaad"},
        {"accent_strong", &Palette::accent_strong, "#a14206", "#66d5ba"},
        {"green", &Palette::green, "#45b164", "#55c975"},
        {"success_bg", &Palette::success_bg, "#d1f2d7", "#133f2b"},
        {"success_text", &Palette::success_text, "#195c2e", "#92e2b7"},
        {"warning_bg", &Palette::warning_bg, "#ffe2b4", "#513308"},
        {"warning_text", &Palette::warning_text, "#7e4500", "#fed081"},
        {"danger", &Palette::danger, "#c13d34", "#f47b74"},
        {"highlight", &Palette::highlight, "#fae180", "#847020"},
        {"accent_soft", &Palette::accent_soft, "#ffe4d6", ""},
        {"mark", &Palette::mark, "#fbdd67", "#6b5200"},
        {"on_mark", &Palette::on_mark, "#5a3200", "#ffefa9"},
        {"reaction_bg", &Palette::reaction_bg, "#ffe9de", ""},
        {"mark_soft", &Palette::mark_soft, "#fbefc2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(hex_of(light.*c.member), c.light);
        // hex_of only shows an alpha below one, so this check also rules out a larger value.
        EXPECT_EQ((light.*c.member).a, 1.0f);
        // The three rows skipped here are translucent in the dark palette and have their values in
        // the hex table.
        if (*c.dark) {
            EXPECT_EQ(hex_of(dark.*c.member), c.dark);
        }
    }
}

TEST(Palette, OklchEndsAndGreys) {
    EXPECT_EQ(hex_of(oklch_to_rgb(0, 0, 0)), "#000000");
    EXPECT_EQ(hex_of(oklch_to_rgb(1, 0, 0)), "#ffffff");
    // With zero chroma the hue must have no effect, so 200 may not tint the grey. The tolerance
    // allows for float error that leaves the channels slightly unequal.
    const Hsla grey = oklch_to_rgb(0.6f, 0, 200);
    EXPECT_NEAR(grey.s, 0.0f, 1e-4);
}

TEST(Palette, RgbHslRoundTrip) {
    // Black, white and grey have equal channels, where the usual HSL formulas would divide by
    // zero. The others cover red or green as the largest channel.
    for (unsigned rgb : {0x000000u, 0xffffffu, 0xc42b1cu, 0x3c2d14u, 0x78dcc8u, 0x0c1716u, 0x808080u}) {
        char want[8];
        // The width of six keeps leading zeros, as in #0c1716; with the # and the terminator the
        // text fills the eight bytes exactly.
        std::snprintf(want, sizeof want, "#%06x", rgb);
        EXPECT_EQ(hex_of(hex_color(rgb)), want);
    }
}

TEST(Palette, VariantChoice) {
    // auto_pref keeps its default theme, and the cases below rely on that default following the
    // system.
    kivo::prefs::Prefs light_pref, dark_pref, auto_pref;
    light_pref.theme = kivo::prefs::ThemeMode::Light;
    dark_pref.theme = kivo::prefs::ThemeMode::Dark;
    struct Case {
        const char* name;
        std::optional<std::string_view> env;
        const kivo::prefs::Prefs* prefs;
        bool system_dark;
        bool want_dark;
    };
    // The environment comes first, then the preference, then the system. Only the exact words dark
    // and light count. The row with a trailing blank has a light preference on a dark system and
    // expects light, which shows that an ignored value falls through to the preference and not
    // straight to the system.
    const Case cases[] = {
        {"env dark beats light pref and light system", "dark", &light_pref, false, true},
        {"env light beats dark pref", "light", &dark_pref, true, false},
        {"env capitalised is ignored", "Dark", &auto_pref, false, false},
        {"env in capitals is ignored", "DARK", &auto_pref, false, false},
        {"env with a blank is ignored", "dark ", &light_pref, true, false},
        {"env empty is ignored", "", &auto_pref, true, true},
        {"pref dark on a light system", std::nullopt, &dark_pref, false, true},
        {"pref light on a dark system", std::nullopt, &light_pref, true, false},
        {"auto follows a dark system", std::nullopt, &auto_pref, true, true},
        {"auto follows a light system", std::nullopt, &auto_pref, false, false},
        {"no prefs follows the system", std::nullopt, nullptr, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_dark(c.env, c.prefs, c.system_dark), c.want_dark);
    }
}
