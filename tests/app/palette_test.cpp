/*
 * Checks the theme palette and its colour conversions against fixed expected values. Stored
 * colours are floats in HSL form, so one helper turns them back into 8-bit hex text and most
 * comparisons are made on strings instead of tolerances. The light and dark palettes come from the
 * same factory and are checked side by side, then the conversions are tried at their edges. The
 * last test covers which variant is picked from environment, preferences and system. The tests
 * share no state and can run in any order.
 */
#include "palette.h"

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
    // Rounding to nearest matters: a channel stored from 0x3c may come back as 59.9999 after the
    // float conversions, and truncation would print 3b.
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(std::lround(rgb.r * 255)),
                  static_cast<int>(std::lround(rgb.g * 255)), static_cast<int>(std::lround(rgb.b * 255)));
    std::string s = buf;
    // Opaque colours get no suffix, so their expected text is plain "#rrggbb". An alpha of 0.045
    // prints as "@0.045" and a fully transparent one as "@0".
    if (c.a < 1.0f) {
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
        // The pointer to member lets one row read the same field from both palettes.
        Hsla Palette::*member;
        const char* light;
        const char* dark;
    };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(hex_of(light.*c.member), c.light);
        EXPECT_EQ(hex_of(dark.*c.member), c.dark);
    }
    EXPECT_EQ(light.text_strong, light.text);
    EXPECT_EQ(dark.text_strong, dark.text);
}

TEST(Palette, OklchEntriesConvertExactly) {
    const Palette light = Palette::make(false);
    // The hue is a fraction of a full turn, so 0.0555 is about 20 degrees. The tolerance is far
    // finer than one 8-bit step, which the hex check below could not tell apart.
    EXPECT_NEAR(light.accent.h, 0.05550510f, 1e-6);
    EXPECT_NEAR(light.accent.s, 0.60694551f, 1e-6);
    EXPECT_NEAR(light.accent.l, 0.47442043f, 1e-6);
    EXPECT_EQ(light.accent.a, 1.0f);
    EXPECT_EQ(hex_of(light.accent), "#c26030");
    // Out of gamut: the red channel is clipped, not mapped.
    EXPECT_EQ(hsla_to_rgb(light.warning_bg).r, 1.0f);
    EXPECT_EQ(Palette::make(true).accent, oklch_to_rgb(0.76f, 0.12f, 175));
}

TEST(Palette, OklchEndsAndGreys) {
    EXPECT_EQ(hex_of(oklch_to_rgb(0, 0, 0)), "#000000");
    EXPECT_EQ(hex_of(oklch_to_rgb(1, 0, 0)), "#ffffff");
    // With no chroma the hue of 200 must not show. Rounding may leave a trace of saturation, hence
    // the tolerance.
    const Hsla grey = oklch_to_rgb(0.6f, 0, 200);
    EXPECT_NEAR(grey.s, 0.0f, 1e-4);
}

TEST(Palette, RgbHslRoundTrip) {
    // Black, white and the grey have equal channels, where HSL has no defined hue; the others
    // exercise real hues.
    for (unsigned rgb : {0x000000u, 0xffffffu, 0xc42b1cu, 0x3c2d14u, 0x78dcc8u, 0x0c1716u, 0x808080u}) {
        // Exactly '#', six digits and the terminating zero; %06x keeps the leading zero of 0c1716.
        char want[8];
        std::snprintf(want, sizeof want, "#%06x", rgb);
        EXPECT_EQ(hex_of(hex_color(rgb)), want);
    }
}

TEST(Palette, VariantChoice) {
    // auto_pref keeps the default theme, which the "auto" rows rely on to follow the system.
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
    // Precedence is environment, then preference, then system. Only the exact lowercase words
    // count: "dark " with a light preference on a dark system gives light, so an ignored value
    // falls back to the preference and not straight to the system.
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
