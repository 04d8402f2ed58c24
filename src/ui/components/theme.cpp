/*
 * Chooses the light or dark variant and carries it to QML and to Qt's ready-made controls.
 * apply_theme() weighs the environment, the preferences and the system appearance; on a change it
 * rebuilds the palette, sets the application's font and palette, and then emits changed(), at
 * which QML bindings read the getters again. A global pointer holds the first Theme made, and
 * create() gives that one to the QML engine. Font registration and fallbacks are static and need
 * no Theme.
 */
#include "ui/components/theme.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPalette>
#include <QStringDecoder>

#include <array>

#include "core/log.h"
#include "ui/components/qt_text.h"

namespace kivo::ui {
namespace {

// Not owning and without a lock, so Themes should be made and destroyed on one thread. A second
// Theme does not replace the first.
Theme* g_instance = nullptr;

// Registration order: Onest, Golos Text, IBM Plex Mono.
constexpr std::array<const char*, 11> kFontFiles = {
    "Onest-400",     "Onest-500",     "Onest-600",       "Onest-700",       "GolosText-400",   "GolosText-500",
    "GolosText-600", "GolosText-700", "IBMPlexMono-400", "IBMPlexMono-500", "IBMPlexMono-600",
};

// KIVO_THEME when it is set and valid UTF-8.
std::optional<std::string> theme_env() {
    if (!qEnvironmentVariableIsSet("KIVO_THEME")) return std::nullopt;
    const QByteArray raw = qgetenv("KIVO_THEME");
    // The decoded text is thrown away, as decoding serves only as the validity test. Stateless
    // makes a sequence cut off at the end count as an error instead of being kept for a next
    // chunk. A variable that is set but empty passes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder(raw));
    if (decoder.hasError()) return std::nullopt;
    return raw.toStdString();
}

QColor with_alpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

}  // namespace

// The RGB value has no alpha, so it is taken from the source colour.
QColor to_qcolor(const theme::Hsla& c) {
    const theme::Rgb rgb = theme::hsla_to_rgb(c);
    return QColor::fromRgbF(rgb.r, rgb.g, rgb.b, c.a);
}

Theme::Theme(const prefs::PrefsStore* prefs, QObject* parent) : QObject(parent), prefs_(prefs) {
    if (!g_instance) g_instance = this;
}

Theme::~Theme() {
    if (g_instance == this) g_instance = nullptr;
}

Theme* Theme::instance() { return g_instance; }

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
    Theme* t = g_instance;
    if (!t) t = new Theme(nullptr);  // a QML-only run (tools, tests without a program around)
    // The engine would otherwise take ownership of the singleton and delete an object that C++
    // code holds.
    QJSEngine::setObjectOwnership(t, QJSEngine::CppOwnership);
    return t;
}

bool Theme::load_fonts() {
    QStringList failed;
    // Goes on after a failure, so that the one log line names all the fonts that did not register.
    for (const char* name : kFontFiles) {
        const QString path = QStringLiteral(":/kivo/fonts/%1.ttf").arg(QLatin1String(name));
        if (QFontDatabase::addApplicationFont(path) < 0) failed << path;
    }
    if (failed.isEmpty()) return true;
    kivo::log::get("kivo::ui::theme")
        ->warn("шрифты макета не загрузились: {}", ("не зарегистрированы " + failed.join(", ")).toStdString());
    return false;
}

void Theme::add_fallback_fonts(const QStringList& families) {
    if (families.isEmpty()) return;
    for (const std::string_view family : {theme::kUiFontLight, theme::kUiFontDark, theme::kMonoFont}) {
        const QString name = qs(family);
        // Substitutes already present stay in front of the new ones, and a repeated call does not
        // list a family twice.
        QStringList now = QFont::substitutes(name);
        for (const auto& f : families)
            if (!now.contains(f)) now << f;
        QFont::removeSubstitutions(name);
        QFont::insertSubstitutions(name, now);
    }
}

bool Theme::apply_theme(bool system_dark) {
    // Stored before the early return, so that reapply() has the latest appearance even when this
    // call installs nothing.
    system_dark_ = system_dark;
    const auto env = theme_env();
    // The view points into `env`, which therefore has to live until the choice is made.
    const bool want_dark = theme::choose_dark(env ? std::optional<std::string_view>(*env) : std::nullopt,
                                              prefs_ ? &prefs_->get() : nullptr, system_dark);
    // Without the `installed_` test, a first call that picks light would match the default palette
    // and leave the application's font and palette unset.
    if (installed_ && palette_.dark == want_dark) return false;
    // The palette is replaced first, because the steps after it read `palette_`: the application
    // palette and whatever reacts to changed().
    palette_ = theme::Palette::make(want_dark);
    installed_ = true;
    apply_palette_to_theme();
    emit changed();
    return true;
}

bool Theme::reapply() { return apply_theme(system_dark_); }

// Without a QGuiApplication, as in a console tool, there is no font or palette to set, and it
// returns at once.
void Theme::apply_palette_to_theme() {
    // Ready-made controls (text fields, scroll bars, menus) take their look from the application
    // font and palette.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QFont font(uiFont());
    font.setPixelSize(fontSize());
    QGuiApplication::setFont(font);

    const theme::Palette& p = palette_;
    QPalette pal;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, to_qcolor(p.bg));
        pal.setColor(group, QPalette::WindowText, to_qcolor(p.text));
        pal.setColor(group, QPalette::Base, to_qcolor(p.input_bg));
        pal.setColor(group, QPalette::AlternateBase, to_qcolor(p.bg_sidebar));
        pal.setColor(group, QPalette::Text, to_qcolor(p.text));
        pal.setColor(group, QPalette::PlaceholderText, to_qcolor(p.text_muted));
        pal.setColor(group, QPalette::Button, to_qcolor(p.control));
        pal.setColor(group, QPalette::ButtonText, to_qcolor(p.text));
        // The accent is laid on at a quarter of full opacity, so selected text can keep the normal
        // text colour.
        pal.setColor(group, QPalette::Highlight, with_alpha(to_qcolor(p.accent), 0.25));
        pal.setColor(group, QPalette::HighlightedText, to_qcolor(p.text));
        pal.setColor(group, QPalette::ToolTipBase, to_qcolor(p.popover));
        pal.setColor(group, QPalette::ToolTipText, to_qcolor(p.text));
        pal.setColor(group, QPalette::Link, to_qcolor(p.accent_strong));
        pal.setColor(group, QPalette::BrightText, to_qcolor(p.on_accent));
        pal.setColor(group, QPalette::Light, to_qcolor(p.hover));
        pal.setColor(group, QPalette::Midlight, to_qcolor(p.selected));
        pal.setColor(group, QPalette::Mid, to_qcolor(p.border));
        pal.setColor(group, QPalette::Dark, to_qcolor(p.input_border));
        pal.setColor(group, QPalette::Shadow, to_qcolor(p.shadow));
    }
    // Has to follow the loop, which gives the disabled group the normal text colours; these three
    // then mute them.
    pal.setColor(QPalette::Disabled, QPalette::Text, to_qcolor(p.text_muted));
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, to_qcolor(p.text_muted));
    pal.setColor(QPalette::Disabled, QPalette::WindowText, to_qcolor(p.text_muted));
    QGuiApplication::setPalette(pal);
}

QString Theme::uiFont() const { return qs(palette_.dark ? theme::kUiFontDark : theme::kUiFontLight); }

QString Theme::monoFont() const { return qs(theme::kMonoFont); }

bool Theme::fluentIcons() const {
    // Looked up at the first call and kept for the whole process, in keeping with a CONSTANT
    // property. A font installed later is not noticed.
    static const bool has = QFontDatabase::families().contains(QStringLiteral("Segoe Fluent Icons"));
    return has;
}

}  // namespace kivo::ui
