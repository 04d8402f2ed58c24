/*
 * Drives a Theme through apply_theme() and reapply() and checks the result from three sides: the
 * returned flag that tells whether a variant was installed, the changed signal, and the font and
 * palette of QGuiApplication. Three inputs steer the variant: the KIVO_THEME variable, the
 * preference held in a PrefsStore and the system flag passed to apply_theme(). The variable, the
 * font and the palette belong to the whole process, so tests that depend on the variant pin the
 * variable with EnvGuard first and apply a variant before they read colours or fonts.
 */
#include "ui/components/theme.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QRawFont>
#include <QSignalSpy>

using kivo::prefs::Prefs;
using kivo::prefs::PrefsStore;
using kivo::prefs::ThemeMode;
using kivo::ui::Theme;

namespace {

// Pins KIVO_THEME for one scope; nullptr means unset. The destructor leaves the variable unset
// rather than restoring an earlier value, so a guard must not be nested inside another whose value
// is still needed.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        if (value) qputenv("KIVO_THEME", value);
        else qunsetenv("KIVO_THEME");
    }
    ~EnvGuard() { qunsetenv("KIVO_THEME"); }
};

// The preference is handed over in memory, so the store's folder does not have to exist.
PrefsStore store_with(ThemeMode mode) {
    Prefs p;
    p.theme = mode;
    return PrefsStore("/nonexistent-kivo-test", p);
}

}  // namespace

TEST(Theme, AutoFollowsTheSystemAndOnlyRealSwitchesNotify) {
    EnvGuard env(nullptr);
    auto prefs = store_with(ThemeMode::Auto);
    Theme theme(&prefs);
    QSignalSpy spy(&theme, &Theme::changed);
    struct Step {
        bool system_dark;
        bool installs;
        bool dark_after;
    };
    // The first step installs although nothing changed before it, because a new Theme has no
    // variant in place yet. After that a repeated flag installs nothing, so the expected signal
    // count runs 1, 1, 2, 2, 3.
    const Step steps[] = {
        {true, true, true}, {true, false, true}, {false, true, false}, {false, false, false}, {true, true, true}};
    int expected_signals = 0;
    for (const auto& s : steps) {
        // A marker in the component colours: only a real switch may overwrite it.
        QPalette marked = QGuiApplication::palette();
        marked.setColor(QPalette::Window, QColor("#123456"));
        QGuiApplication::setPalette(marked);
        EXPECT_EQ(theme.apply_theme(s.system_dark), s.installs);
        EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window) == QColor("#123456"), !s.installs);
        expected_signals += s.installs ? 1 : 0;
        EXPECT_EQ(theme.dark(), s.dark_after);
        EXPECT_EQ(spy.count(), expected_signals);
    }
}

TEST(Theme, PreferenceAndEnvironmentOverrideTheSystem) {
    struct Case {
        const char* name;
        const char* env;
        ThemeMode pref;
        bool system_dark;
        bool dark;
    };
    const Case cases[] = {
        {"pref light ignores a dark system", nullptr, ThemeMode::Light, true, false},
        {"pref dark ignores a light system", nullptr, ThemeMode::Dark, false, true},
        {"env dark beats everything", "dark", ThemeMode::Light, false, true},
        {"env light beats everything", "light", ThemeMode::Dark, true, false},
        {"env in other case is ignored", "Dark", ThemeMode::Light, true, false},
        {"env that is not UTF-8 is ignored", "\xff", ThemeMode::Auto, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard env(c.env);
        auto prefs = store_with(c.pref);
        Theme theme(&prefs);
        theme.apply_theme(c.system_dark);
        EXPECT_EQ(theme.dark(), c.dark);
        // Only a run that follows the system switches when the system does.
        const bool env_counts = c.env && (std::string_view(c.env) == "dark" || std::string_view(c.env) == "light");
        // The second call passes the opposite system flag. With the value "\xff" and Auto the
        // first call gives dark and this one must switch to light; with "Dark" and a light
        // preference the variable is ignored, but the preference still holds the variant, so
        // nothing switches.
        EXPECT_EQ(theme.apply_theme(!c.system_dark), !env_counts && c.pref == ThemeMode::Auto);
    }
}

TEST(Theme, ChangedPreferenceTakesEffectOnReapply) {
    EnvGuard env(nullptr);
    auto prefs = store_with(ThemeMode::Auto);
    Theme theme(&prefs);
    theme.apply_theme(false);
    prefs.update([](Prefs& p) { p.theme = ThemeMode::Dark; });  // not saved: the folder does not exist
    // reapply() takes no system flag. Light was installed under Auto, so the true result can come
    // only from reading the store again.
    EXPECT_TRUE(theme.reapply());
    EXPECT_TRUE(theme.dark());
}

TEST(Theme, VariantSetsFontsAndComponentColours) {
    EnvGuard env(nullptr);
    // Without a store and without the variable, the variant follows the flag given to
    // apply_theme().
    Theme theme(nullptr);
    theme.apply_theme(true);
    EXPECT_EQ(theme.uiFont(), "Golos Text");
    EXPECT_EQ(QGuiApplication::font().family(), "Golos Text");
    EXPECT_EQ(QGuiApplication::font().pixelSize(), 14);
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), QColor("#15171b"));
    EXPECT_EQ(theme.bg(), QColor("#15171b"));
    // The highlight is translucent, and its alpha is stored as an integer, so 0.25 is compared
    // with a tolerance.
    EXPECT_NEAR(QGuiApplication::palette().color(QPalette::Highlight).alphaF(), 0.25, 0.01);
    theme.apply_theme(false);
    EXPECT_EQ(theme.uiFont(), "Onest");
    EXPECT_EQ(QGuiApplication::font().family(), "Onest");
    EXPECT_EQ(theme.text(), QColor("#211e1a"));
    EXPECT_EQ(theme.monoFont(), "IBM Plex Mono");
}

TEST(Theme, EmbeddedFontsCoverCyrillicAndLatinAtEveryWeight) {
    struct Case {
        const char* family;
        std::vector<int> weights;
    };
    const Case cases[] = {
        {"Onest", {400, 500, 600, 700}}, {"Golos Text", {400, 500, 600, 700}}, {"IBM Plex Mono", {400, 500, 600}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.family);
        ASSERT_TRUE(QFontDatabase::families().contains(c.family));
        const auto systems = QFontDatabase::writingSystems(c.family);
        EXPECT_TRUE(systems.contains(QFontDatabase::Cyrillic));
        EXPECT_TRUE(systems.contains(QFontDatabase::Latin));
        for (int w : c.weights) {
            QFont font(c.family);
            font.setWeight(static_cast<QFont::Weight>(w));
            font.setPixelSize(14);
            const QFontInfo info(font);
            // QFontInfo describes the font that was really matched, not the one requested, so a
            // silent substitution or a missing weight shows up here.
            EXPECT_EQ(info.family(), c.family);
            EXPECT_EQ(info.weight(), w);
            // QRawFont stands for one physical font, so a glyph borrowed from a fallback family
            // does not count as coverage.
            const QRawFont raw = QRawFont::fromFont(font);
            for (char32_t ch : {U'Ж', U'ё', U'Q', U'ß', U'Ґ'})
                EXPECT_TRUE(raw.supportsCharacter(ch)) << int(ch) << " at " << w;
        }
    }
}

TEST(Theme, SizeTokensAreSharedAndTheRoundedOnesFollowTheVariant) {
    EnvGuard env(nullptr);
    Theme theme(nullptr);
    theme.apply_theme(false);
    // The component theme's corner radii and the base font size (the views take them from here).
    EXPECT_EQ(theme.property("radius").toDouble(), 8.0);
    EXPECT_EQ(theme.property("radiusLarge").toDouble(), 12.0);
    EXPECT_EQ(theme.property("fontSize").toInt(), 14);
    EXPECT_EQ(theme.property("buttonSize").toDouble(), 32.0);
    EXPECT_EQ(theme.property("menuRowHeight").toDouble(), 33.0);
    EXPECT_EQ(theme.property("radiusChip").toDouble(), 14.0);
    EXPECT_EQ(theme.property("radiusRow").toDouble(), 12.0);
    // The spy is created after the light variant is in place, so it counts just the switch to
    // dark.
    QSignalSpy changed(&theme, &Theme::changed);
    theme.apply_theme(true);
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(theme.property("radiusChip").toDouble(), 8.0);
    EXPECT_EQ(theme.property("radiusRow").toDouble(), 10.0);
}
