#pragma once
// The program's colour set in its light and dark variants, and the colour maths behind it.
#include <optional>
#include <string_view>

#include "shell/prefs.h"

namespace kivo::ui::theme {

// Hue as a fraction of a turn; all four components 0..1.
struct Hsla {
    float h = 0, s = 0, l = 0, a = 0;
    bool operator==(const Hsla&) const = default;
};

struct Rgb {
    float r = 0, g = 0, b = 0;
};

Hsla rgb_to_hsla(Rgb rgb, float alpha = 1.0f);
Rgb hsla_to_rgb(const Hsla& c);
// An sRGB colour 0xRRGGBB with an alpha.
Hsla hex_color(unsigned rgb, float alpha = 1.0f);
// OKLCH (lightness 0..1, chroma, hue in degrees) to sRGB, clipped per channel, alpha 1.
Hsla oklch_to_rgb(float lightness, float chroma, float hue_degrees);

// Field list in declaration order; the QML singleton mirrors it.
// clang-format off
#define KIVO_PALETTE_FIELDS(X)                                                                     \
    X(bg) X(bg_sidebar) X(bg_subtle) X(border) X(hover) X(selected) X(control) X(surface)          \
    X(border_soft) X(surface_muted) X(panel) X(panel_alt) X(popover) X(popover_border) X(shadow)   \
    X(input_bg) X(input_border) X(tint_05) X(tint_03) X(tint_08) X(code_bg) X(overlay)             \
    X(dialog_border) X(dialog_shadow) X(switch_off) X(text) X(text_secondary) X(text_muted)        \
    X(text_strong) X(text_subtle) X(text_faint) X(accent) X(accent_strong) X(on_accent) X(green)   \
    X(badge_muted) X(on_badge_muted) X(success_bg) X(success_text) X(warning_bg) X(warning_text)   \
    X(tint_07) X(text_dim) X(danger) X(highlight) X(accent_soft) X(mark) X(on_mark)                \
    X(reaction_bg) X(mark_soft) X(divider)
// clang-format on

struct Palette {
#define KIVO_PALETTE_DECLARE(name) Hsla name;
    KIVO_PALETTE_FIELDS(KIVO_PALETTE_DECLARE)
#undef KIVO_PALETTE_DECLARE
    bool dark = false;

    static Palette make(bool dark);
    bool operator==(const Palette&) const = default;
};

inline constexpr std::string_view kUiFontDark = "Golos Text";
inline constexpr std::string_view kUiFontLight = "Onest";
inline constexpr std::string_view kMonoFont = "IBM Plex Mono";

// Light or dark: KIVO_THEME ("dark"/"light" exactly) wins, then the theme preference, and with
// "auto" or no preferences the system appearance.
bool choose_dark(std::optional<std::string_view> kivo_theme, const prefs::Prefs* prefs, bool system_dark);

}  // namespace kivo::ui::theme
