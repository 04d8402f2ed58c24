/*
 * Converts colours between sRGB, HSL and OKLCH, fills the light and dark palettes and decides
 * which of the two applies. Hex values and OKLCH triples both end in rgb_to_hsla, so palette
 * colours share one form in which the hue is a fraction of a full turn, not degrees. Apart from
 * the theme choice, it is plain arithmetic on floats without shared mutable state.
 */
#include "shell/palette.h"

#include <algorithm>
#include <cmath>

namespace kivo::ui::theme {
namespace {

// Applies the sRGB transfer curve to a linear channel. Negative input takes the straight branch,
// so pow never sees it, and the clamp then cuts off whatever the screen's colour range cannot
// show.
float srgb_encode(float x) {
    float v = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
    return std::clamp(v, 0.0f, 1.0f);
}

// One channel of the HSL colour wheel, with t in turns: it climbs from p to q in the first sixth,
// holds q up to a half, falls back by two thirds and rests at p. Callers shift a hue of 0 to 1 by
// at most a third, so a single wrap is enough.
float hue_to_channel(float p, float q, float t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1.0f / 6) return p + (q - p) * 6 * t;
    if (t < 0.5f) return q;
    if (t < 2.0f / 3) return p + (q - p) * (2.0f / 3 - t) * 6;
    return p;
}

const Hsla kTransparent{0, 0, 0, 0};

Hsla ok(float l, float c, float h) { return oklch_to_rgb(l, c, h); }

}  // namespace

// Expects channels from 0 to 1. Greys have no hue of their own and get 0 for both hue and
// saturation.
Hsla rgb_to_hsla(Rgb c, float alpha) {
    const float mx = std::max({c.r, c.g, c.b});
    const float mn = std::min({c.r, c.g, c.b});
    const float l = (mx + mn) / 2;
    const float d = mx - mn;
    float s = 0;
    // Black and white are left out because the divisor, 2 * l or 2 - 2 * l, would be zero.
    if (l != 0 && l != 1) s = l < 0.5f ? d / (2 * l) : d / (2 - 2 * l);
    float h = 0;
    if (d != 0) {
        // The exact comparison works because mx is a copy of one of the channels. On a tie red is
        // tried first, then green.
        if (mx == c.r) {
            h = std::fmod((c.g - c.b) / d, 6.0f);
            // fmod keeps the sign, so reds leaning to blue come out negative: (1, 0, 0.5) gives
            // -0.5, then 5.5, and 5.5 / 6 is about 0.92.
            if (h < 0) h += 6;
            h /= 6;
        } else if (mx == c.g) {
            h = ((c.b - c.r) / d + 2) / 6;
        } else {
            h = ((c.r - c.g) / d + 4) / 6;
        }
    }
    return {h, s, l, alpha};
}

// Drops the alpha; a caller that needs it must carry it along.
Rgb hsla_to_rgb(const Hsla& c) {
    if (c.s == 0) return {c.l, c.l, c.l};
    // q is the largest channel and p the smallest, with l halfway between them. Full red (h 0, s
    // 1, l 0.5) gives q = 1 and p = 0.
    const float q = c.l < 0.5f ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s;
    const float p = 2 * c.l - q;
    return {hue_to_channel(p, q, c.h + 1.0f / 3), hue_to_channel(p, q, c.h), hue_to_channel(p, q, c.h - 1.0f / 3)};
}

// Takes 0xRRGGBB: 0xff8000 is split into 255, 128 and 0. The alpha is a separate argument, and
// bits above the lower 24 are ignored.
Hsla hex_color(unsigned rgb, float alpha) {
    return rgb_to_hsla({static_cast<float>((rgb >> 16) & 0xff) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
                        static_cast<float>(rgb & 0xff) / 255.0f},
                       alpha);
}

// Returns HSLA in spite of its name. L runs from 0 to 1 and the hue is in degrees, unlike the hue
// of the result.
Hsla oklch_to_rgb(float L, float C, float hue_degrees) {
    const float pi = 3.14159265358979323846f;
    // Turns chroma and hue, a length and an angle, into the two Oklab axes.
    const float a = C * std::cos(hue_degrees * pi / 180.0f);
    const float b = C * std::sin(hue_degrees * pi / 180.0f);
    const float l_ = L + 0.3963377774f * a + 0.2158037573f * b;
    const float m_ = L - 0.1055613458f * a - 0.0638541728f * b;
    const float s_ = L - 0.0894841775f * a - 1.2914855480f * b;
    // Cubing undoes the cube root built into Oklab and gives linear cone responses, which the next
    // matrix turns into linear sRGB.
    const float l = l_ * l_ * l_;
    const float m = m_ * m_ * m_;
    const float s = s_ * s_ * s_;
    // The factors of each row add up to 1, so L = 1 with C = 0 gives equal channels of 1, pure
    // white. Keep that when touching them.
    const float r = 4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s;
    const float g = -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s;
    const float bl = -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s;
    // Each channel is clipped on its own, so a chroma too strong for sRGB can come out with a
    // slightly different hue.
    return rgb_to_hsla({srgb_encode(r), srgb_encode(g), srgb_encode(bl)});
}

// Both branches assign the same set of fields. A new colour has to be set in each of them, or one
// theme is left with whatever the field starts with.
Palette Palette::make(bool dark) {
    Palette p;
    p.dark = dark;
    if (!dark) {
        p.bg = hex_color(0xfcfbf8);
        p.bg_sidebar = hex_color(0xf3f1ec);
        p.bg_subtle = hex_color(0xf8f6f2);
        // This brown at low alpha recurs in the borders, hover and tints: it darkens whatever lies
        // beneath, so one value suits several backgrounds. The dark theme mostly uses translucent
        // white for the same purpose.
        p.border = hex_color(0x3c2d14, 0.10f);
        p.hover = hex_color(0x3c2d14, 0.05f);
        p.selected = hex_color(0xe7e2d8);
        p.control = hex_color(0x3c2d14, 0.07f);
        p.surface = hex_color(0xffffff);
        p.border_soft = hex_color(0x3c2d14, 0.10f);
        p.surface_muted = hex_color(0xf3f0ea);
        p.panel = hex_color(0xf3f0ea);
        p.panel_alt = hex_color(0xebe7df);
        p.popover = hex_color(0xffffff);
        p.popover_border = hex_color(0x000000, 0.15f);
        p.shadow = hex_color(0x3c2d14, 0.12f);
        p.input_bg = hex_color(0xffffff);
        p.input_border = hex_color(0x3c2d14, 0.13f);
        p.tint_05 = hex_color(0x3c2d14, 0.05f);
        p.tint_03 = hex_color(0x3c2d14, 0.03f);
        p.tint_08 = hex_color(0x3c2d14, 0.08f);
        p.code_bg = hex_color(0x3c2d14, 0.07f);
        p.overlay = hex_color(0x281e0f, 0.28f);
        p.dialog_border = hex_color(0x000000, 0.20f);
        p.dialog_shadow = hex_color(0x281e0f, 0.30f);
        p.switch_off = hex_color(0x808080, 0.35f);
        p.text = hex_color(0x211e1a);
        p.text_secondary = hex_color(0x5c574f);
        p.text_muted = hex_color(0x8d877d);
        p.text_strong = hex_color(0x211e1a);
        p.text_subtle = hex_color(0x7d776d);
        p.text_faint = hex_color(0x9a958c);
        p.accent = ok(0.6f, 0.14f, 45);
        // Same hue and chroma as the accent, only darker, to stand out on a light background. In
        // the dark theme the strong accent is the lighter one.
        p.accent_strong = ok(0.5f, 0.14f, 45);
        p.on_accent = hex_color(0xffffff);
        p.green = ok(0.68f, 0.15f, 150);
        p.badge_muted = hex_color(0xb3ada2);
        p.on_badge_muted = hex_color(0xffffff);
        p.success_bg = ok(0.93f, 0.05f, 150);
        p.success_text = ok(0.42f, 0.1f, 150);
        p.warning_bg = ok(0.93f, 0.07f, 75);
        p.warning_text = ok(0.45f, 0.11f, 65);
        p.tint_07 = hex_color(0x3c2d14, 0.07f);
        p.text_dim = hex_color(0x7d776d);
        p.danger = ok(0.55f, 0.17f, 28);
        p.highlight = ok(0.91f, 0.12f, 95);
        p.accent_soft = ok(0.94f, 0.04f, 45);
        p.mark = ok(0.9f, 0.14f, 95);
        p.on_mark = ok(0.36f, 0.09f, 70);
        p.reaction_bg = ok(0.95f, 0.03f, 45);
        p.mark_soft = ok(0.95f, 0.06f, 95);
        p.divider = hex_color(0xd8d2c6);
    } else {
        p.bg = hex_color(0x15171b);
        p.bg_sidebar = hex_color(0x1b1e23);
        p.bg_subtle = hex_color(0x181b1f);
        p.border = hex_color(0xffffff, 0.07f);
        p.hover = hex_color(0xffffff, 0.045f);
        p.selected = hex_color(0x78dcc8, 0.10f);
        p.control = hex_color(0xffffff, 0.07f);
        p.surface = hex_color(0xffffff, 0.05f);
        // Transparent rather than unset: the dark theme shows no line here, and code that draws it
        // needs no special case.
        p.border_soft = kTransparent;
        p.surface_muted = hex_color(0xffffff, 0.05f);
        p.panel = hex_color(0x22262c);
        p.panel_alt = hex_color(0x1d2025);
        p.popover = hex_color(0x262a31);
        p.popover_border = hex_color(0xffffff, 0.10f);
        p.shadow = hex_color(0x000000, 0.40f);
        p.input_bg = hex_color(0x1e2126);
        p.input_border = hex_color(0xffffff, 0.08f);
        p.tint_05 = kTransparent;
        p.tint_03 = hex_color(0xffffff, 0.025f);
        p.tint_08 = hex_color(0xffffff, 0.06f);
        p.code_bg = hex_color(0xffffff, 0.08f);
        p.overlay = hex_color(0x000000, 0.55f);
        p.dialog_border = hex_color(0xffffff, 0.12f);
        p.dialog_shadow = hex_color(0x000000, 0.60f);
        p.switch_off = hex_color(0x808080, 0.35f);
        p.text = hex_color(0xe8e9eb);
        p.text_secondary = hex_color(0xb2b6bd);
        p.text_muted = hex_color(0x80858e);
        p.text_strong = hex_color(0xe8e9eb);
        p.text_subtle = hex_color(0x8f969e);
        p.text_faint = hex_color(0x6b7079);
        p.accent = ok(0.76f, 0.12f, 175);
        p.accent_strong = ok(0.8f, 0.11f, 175);
        p.on_accent = hex_color(0x0c1716);
        p.green = ok(0.75f, 0.16f, 150);
        p.badge_muted = hex_color(0x4a5059);
        p.on_badge_muted = hex_color(0xe8e9eb);
        // Lightness is reversed against the light theme: a dark ground of 0.33 under text of 0.85,
        // where the light theme has 0.93 under 0.42. The warning pair follows the same pattern.
        p.success_bg = ok(0.33f, 0.06f, 160);
        p.success_text = ok(0.85f, 0.1f, 160);
        p.warning_bg = ok(0.35f, 0.07f, 70);
        p.warning_text = ok(0.88f, 0.11f, 80);
        p.tint_07 = hex_color(0xffffff, 0.06f);
        p.text_dim = hex_color(0x9aa0a8);
        p.danger = ok(0.72f, 0.15f, 25);
        p.highlight = ok(0.55f, 0.1f, 95);
        p.accent_soft = hex_color(0x78dcc8, 0.14f);
        p.mark = ok(0.45f, 0.1f, 90);
        p.on_mark = ok(0.95f, 0.09f, 95);
        p.reaction_bg = hex_color(0x78dcc8, 0.14f);
        p.mark_soft = hex_color(0xffdc78, 0.09f);
        p.divider = hex_color(0x3a3f47);
    }
    return p;
}

// The first source with a clear answer wins: the given text, then the stored preference, then the
// system setting.
bool choose_dark(std::optional<std::string_view> kivo_theme, const prefs::Prefs* prefs, bool system_dark) {
    // An empty optional equals no text, so it falls through. So does any other spelling, such as
    // "Dark", as the comparison is case-sensitive.
    if (kivo_theme == "dark") return true;
    if (kivo_theme == "light") return false;
    // prefs may be null; a theme mode that is neither Dark nor Light leaves the decision to the
    // system.
    if (prefs) {
        if (prefs->theme == prefs::ThemeMode::Dark) return true;
        if (prefs->theme == prefs::ThemeMode::Light) return false;
    }
    return system_dark;
}

}  // namespace kivo::ui::theme
