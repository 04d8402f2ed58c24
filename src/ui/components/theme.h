/*
 * Publishes colours, fonts and shared sizes as QML properties, with the colours converted from one
 * stored palette each time they are read. What depends on the variant shares the signal changed(),
 * and what is fixed is marked CONSTANT. apply_theme() replaces the stored palette, and reapply()
 * leads back to it. Until its first call the light palette answers, so QML can read colours at any
 * time.
 */
#pragma once
// The installed palette and fonts, shown to QML as the singleton "Theme" (QtQuick already has a
// type named Palette). Switching the variant replaces every colour at once; bindings redraw all
// open views.
#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "shell/palette.h"
#include "shell/prefs.h"

// Only pointers to the engines appear below, so a declaration is enough and the full headers stay
// out of whatever includes this one.
class QQmlEngine;
class QJSEngine;

namespace kivo::ui {

// Goes through RGB and keeps the alpha, so a translucent palette entry stays translucent in QML.
// The Kit helpers use it for avatar and name colours as well.
QColor to_qcolor(const theme::Hsla& c);

// A new colour needs a field in theme::Palette, a getter and a Q_PROPERTY line with NOTIFY. If
// Qt's ready-made controls should show it, it also needs a role in apply_palette_to_theme(). A
// property that follows the variant must not be CONSTANT, or bindings would keep the old value
// after a switch.
class Theme : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON
    Q_PROPERTY(QColor bg READ bg NOTIFY changed)
    Q_PROPERTY(QColor bg_sidebar READ bg_sidebar NOTIFY changed)
    Q_PROPERTY(QColor bg_subtle READ bg_subtle NOTIFY changed)
    Q_PROPERTY(QColor border READ border NOTIFY changed)
    Q_PROPERTY(QColor hover READ hover NOTIFY changed)
    Q_PROPERTY(QColor selected READ selected NOTIFY changed)
    Q_PROPERTY(QColor control READ control NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor border_soft READ border_soft NOTIFY changed)
    Q_PROPERTY(QColor surface_muted READ surface_muted NOTIFY changed)
    Q_PROPERTY(QColor panel READ panel NOTIFY changed)
    Q_PROPERTY(QColor panel_alt READ panel_alt NOTIFY changed)
    Q_PROPERTY(QColor popover READ popover NOTIFY changed)
    Q_PROPERTY(QColor popover_border READ popover_border NOTIFY changed)
    Q_PROPERTY(QColor shadow READ shadow NOTIFY changed)
    Q_PROPERTY(QColor input_bg READ input_bg NOTIFY changed)
    Q_PROPERTY(QColor input_border READ input_border NOTIFY changed)
    Q_PROPERTY(QColor tint_05 READ tint_05 NOTIFY changed)
    Q_PROPERTY(QColor tint_03 READ tint_03 NOTIFY changed)
    Q_PROPERTY(QColor tint_08 READ tint_08 NOTIFY changed)
    Q_PROPERTY(QColor code_bg READ code_bg NOTIFY changed)
    Q_PROPERTY(QColor overlay READ overlay NOTIFY changed)
    Q_PROPERTY(QColor dialog_border READ dialog_border NOTIFY changed)
    Q_PROPERTY(QColor dialog_shadow READ dialog_shadow NOTIFY changed)
    Q_PROPERTY(QColor switch_off READ switch_off NOTIFY changed)
    Q_PROPERTY(QColor text READ text NOTIFY changed)
    Q_PROPERTY(QColor text_secondary READ text_secondary NOTIFY changed)
    Q_PROPERTY(QColor text_muted READ text_muted NOTIFY changed)
    Q_PROPERTY(QColor text_strong READ text_strong NOTIFY changed)
    Q_PROPERTY(QColor text_subtle READ text_subtle NOTIFY changed)
    Q_PROPERTY(QColor text_faint READ text_faint NOTIFY changed)
    Q_PROPERTY(QColor accent READ accent NOTIFY changed)
    Q_PROPERTY(QColor accent_strong READ accent_strong NOTIFY changed)
    Q_PROPERTY(QColor on_accent READ on_accent NOTIFY changed)
    Q_PROPERTY(QColor green READ green NOTIFY changed)
    Q_PROPERTY(QColor badge_muted READ badge_muted NOTIFY changed)
    Q_PROPERTY(QColor on_badge_muted READ on_badge_muted NOTIFY changed)
    Q_PROPERTY(QColor success_bg READ success_bg NOTIFY changed)
    Q_PROPERTY(QColor success_text READ success_text NOTIFY changed)
    Q_PROPERTY(QColor warning_bg READ warning_bg NOTIFY changed)
    Q_PROPERTY(QColor warning_text READ warning_text NOTIFY changed)
    Q_PROPERTY(QColor tint_07 READ tint_07 NOTIFY changed)
    Q_PROPERTY(QColor text_dim READ text_dim NOTIFY changed)
    Q_PROPERTY(QColor danger READ danger NOTIFY changed)
    Q_PROPERTY(QColor highlight READ highlight NOTIFY changed)
    Q_PROPERTY(QColor accent_soft READ accent_soft NOTIFY changed)
    Q_PROPERTY(QColor mark READ mark NOTIFY changed)
    Q_PROPERTY(QColor on_mark READ on_mark NOTIFY changed)
    Q_PROPERTY(QColor reaction_bg READ reaction_bg NOTIFY changed)
    Q_PROPERTY(QColor mark_soft READ mark_soft NOTIFY changed)
    Q_PROPERTY(QColor divider READ divider NOTIFY changed)
    // The opaque background of dialog cards (the window background colour).
    Q_PROPERTY(QColor card READ card NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QString uiFont READ uiFont NOTIFY changed)
    Q_PROPERTY(QString monoFont READ monoFont CONSTANT)
    Q_PROPERTY(int fontSize READ fontSize CONSTANT)
    Q_PROPERTY(bool fluentIcons READ fluentIcons CONSTANT)
    // Sizes the views share, in logical pixels: text sizes, corner radii, control sizes, paddings.
    Q_PROPERTY(qreal fontCaption READ fontCaption CONSTANT)
    Q_PROPERTY(qreal fontSmall READ fontSmall CONSTANT)
    Q_PROPERTY(qreal fontLabel READ fontLabel CONSTANT)
    Q_PROPERTY(qreal fontBody READ fontBody CONSTANT)
    Q_PROPERTY(qreal fontText READ fontText CONSTANT)
    Q_PROPERTY(qreal fontTitle READ fontTitle CONSTANT)
    Q_PROPERTY(qreal fontHeading READ fontHeading CONSTANT)
    Q_PROPERTY(qreal radius READ radius CONSTANT)
    Q_PROPERTY(qreal radiusLarge READ radiusLarge CONSTANT)
    Q_PROPERTY(qreal radiusButton READ radiusButton CONSTANT)
    Q_PROPERTY(qreal radiusMenuRow READ radiusMenuRow CONSTANT)
    Q_PROPERTY(qreal radiusRow READ radiusRow NOTIFY changed)
    Q_PROPERTY(qreal radiusChip READ radiusChip NOTIFY changed)
    Q_PROPERTY(qreal buttonSize READ buttonSize CONSTANT)
    Q_PROPERTY(qreal smallButtonSize READ smallButtonSize CONSTANT)
    Q_PROPERTY(qreal chipHeight READ chipHeight CONSTANT)
    Q_PROPERTY(qreal menuRowHeight READ menuRowHeight CONSTANT)
    Q_PROPERTY(qreal padding READ padding CONSTANT)
    Q_PROPERTY(qreal paddingSmall READ paddingSmall CONSTANT)
    Q_PROPERTY(qreal gap READ gap CONSTANT)
    Q_PROPERTY(qreal focusWidth READ focusWidth CONSTANT)
    // Timeline sizes in logical pixels.
    Q_PROPERTY(int timelineGutter READ timelineGutter CONSTANT)
    Q_PROPERTY(int timelineAvatar READ timelineAvatar CONSTANT)
    Q_PROPERTY(int timelineGap READ timelineGap CONSTANT)
    Q_PROPERTY(int bubbleMaxWidth READ bubbleMaxWidth CONSTANT)
    Q_PROPERTY(int quoteMaxWidth READ quoteMaxWidth CONSTANT)
    Q_PROPERTY(int bodyLineHeight READ bodyLineHeight CONSTANT)
    Q_PROPERTY(int cardRadius READ cardRadius CONSTANT)

public:
    // `prefs` may be null (treated as the theme preference "auto").
    explicit Theme(const prefs::PrefsStore* prefs, QObject* parent = nullptr);
    // Clears the global pointer only when it names this object, so a second Theme going away does
    // not disturb the first. If the first one goes, a second that already exists does not move up;
    // the next one constructed does.
    ~Theme() override;

    // The application's instance, set by whoever creates the first Theme.
    static Theme* instance();
    // The QML engine calls this for the singleton, as Theme has no default constructor. The
    // program's own Theme has to exist before QML first uses the type. Otherwise one without
    // preferences is made here and becomes the instance, and a Theme built later is not the one
    // the bindings see.
    static Theme* create(QQmlEngine*, QJSEngine*);

    // Registers the embedded fonts (Onest, Golos Text, IBM Plex Mono, in that order). False when
    // one of them could not be registered; that is logged and the program goes on.
    static bool load_fonts();
    // Names `families` (the platform's colour emoji fonts) as the fallback after every UI and
    // monospace family, so that whatever draws text finds emoji there before a system face.
    static void add_fallback_fonts(const QStringList& families);

    // Picks light or dark for the given system appearance and installs it when it differs from
    // the installed variant. True when something was installed.
    bool apply_theme(bool system_dark);
    // The same with the last system appearance seen (after a change of the theme preference).
    bool reapply();

    // Refers to the member itself, so the colours behind it change with the next install. Copy the
    // palette to compare old and new.
    const theme::Palette& palette() const { return palette_; }
    // False until the first apply_theme() and true from then on. While it is false, palette()
    // already gives usable light colours, but the application's font and palette have not been set
    // from here.
    bool installed() const { return installed_; }

    // The getter names here must match the READ parts of the property lines. Each returns a fresh
    // value, so C++ code that stores one has to read it again after changed(), while a QML binding
    // does so by itself.
    QColor bg() const { return to_qcolor(palette_.bg); }
    QColor bg_sidebar() const { return to_qcolor(palette_.bg_sidebar); }
    QColor bg_subtle() const { return to_qcolor(palette_.bg_subtle); }
    QColor border() const { return to_qcolor(palette_.border); }
    // Also becomes QPalette::Light in apply_palette_to_theme(), so a new value shows in Qt's
    // ready-made controls too.
    QColor hover() const { return to_qcolor(palette_.hover); }
    QColor selected() const { return to_qcolor(palette_.selected); }
    QColor control() const { return to_qcolor(palette_.control); }
    QColor surface() const { return to_qcolor(palette_.surface); }
    QColor border_soft() const { return to_qcolor(palette_.border_soft); }
    QColor surface_muted() const { return to_qcolor(palette_.surface_muted); }
    QColor panel() const { return to_qcolor(palette_.panel); }
    QColor panel_alt() const { return to_qcolor(palette_.panel_alt); }
    // Also the background of Qt's tooltips, whose text takes the `text` colour, so the two need
    // enough contrast in both variants.
    QColor popover() const { return to_qcolor(palette_.popover); }
    QColor popover_border() const { return to_qcolor(palette_.popover_border); }
    QColor shadow() const { return to_qcolor(palette_.shadow); }
    // Also QPalette::Base, the background that ready-made text fields and lists paint themselves
    // with.
    QColor input_bg() const { return to_qcolor(palette_.input_bg); }
    QColor input_border() const { return to_qcolor(palette_.input_border); }
    QColor tint_05() const { return to_qcolor(palette_.tint_05); }
    QColor tint_03() const { return to_qcolor(palette_.tint_03); }
    QColor tint_08() const { return to_qcolor(palette_.tint_08); }
    QColor code_bg() const { return to_qcolor(palette_.code_bg); }
    QColor overlay() const { return to_qcolor(palette_.overlay); }
    QColor dialog_border() const { return to_qcolor(palette_.dialog_border); }
    QColor dialog_shadow() const { return to_qcolor(palette_.dialog_shadow); }
    QColor switch_off() const { return to_qcolor(palette_.switch_off); }
    QColor text() const { return to_qcolor(palette_.text); }
    QColor text_secondary() const { return to_qcolor(palette_.text_secondary); }
    // Does double duty in the application palette: it colours placeholder text and the text of
    // disabled controls.
    QColor text_muted() const { return to_qcolor(palette_.text_muted); }
    QColor text_strong() const { return to_qcolor(palette_.text_strong); }
    QColor text_subtle() const { return to_qcolor(palette_.text_subtle); }
    QColor text_faint() const { return to_qcolor(palette_.text_faint); }
    // Apart from its use in QML, it is the source of the selection colour in ready-made controls,
    // where its own alpha is replaced by 0.25.
    QColor accent() const { return to_qcolor(palette_.accent); }
    // Also the link colour of the application palette.
    QColor accent_strong() const { return to_qcolor(palette_.accent_strong); }
    QColor on_accent() const { return to_qcolor(palette_.on_accent); }
    QColor green() const { return to_qcolor(palette_.green); }
    QColor badge_muted() const { return to_qcolor(palette_.badge_muted); }
    QColor on_badge_muted() const { return to_qcolor(palette_.on_badge_muted); }
    QColor success_bg() const { return to_qcolor(palette_.success_bg); }
    QColor success_text() const { return to_qcolor(palette_.success_text); }
    QColor warning_bg() const { return to_qcolor(palette_.warning_bg); }
    QColor warning_text() const { return to_qcolor(palette_.warning_text); }
    QColor tint_07() const { return to_qcolor(palette_.tint_07); }
    QColor text_dim() const { return to_qcolor(palette_.text_dim); }
    QColor danger() const { return to_qcolor(palette_.danger); }
    // Not the selection colour of Qt's controls: QPalette::Highlight is made from `accent`.
    QColor highlight() const { return to_qcolor(palette_.highlight); }
    QColor accent_soft() const { return to_qcolor(palette_.accent_soft); }
    QColor mark() const { return to_qcolor(palette_.mark); }
    QColor on_mark() const { return to_qcolor(palette_.on_mark); }
    QColor reaction_bg() const { return to_qcolor(palette_.reaction_bg); }
    QColor mark_soft() const { return to_qcolor(palette_.mark_soft); }
    QColor divider() const { return to_qcolor(palette_.divider); }
    // Reads `bg`, as the palette has no entry of its own for cards. Changing the window background
    // changes the cards with it.
    QColor card() const { return to_qcolor(palette_.bg); }
    // False before the first install as well, in line with the default palette. Passing it to
    // Kit's colour functions ties those bindings to changed().
    bool dark() const { return palette_.dark; }
    // Announced together with the colours, because each variant has its own font family.
    // monoFont() gives the same family in both, so it can be CONSTANT.
    QString uiFont() const;
    QString monoFont() const;
    // In pixels, and also the size of the application font: apply_palette_to_theme() passes it to
    // setPixelSize(), which takes a whole number.
    int fontSize() const { return 14; }
    // The first call fixes the answer, so it should come when the GUI application exists, as the
    // font database depends on it.
    bool fluentIcons() const;
    // The static constexpr sizes can be used from C++ without a Theme, even in constant
    // expressions. As CONSTANT properties they must not be made to depend on the variant without
    // also giving them NOTIFY.
    static constexpr qreal fontCaption() { return 11; }
    static constexpr qreal fontSmall() { return 12; }
    static constexpr qreal fontLabel() { return 12.5; }
    static constexpr qreal fontBody() { return 13; }
    static constexpr qreal fontText() { return 13.5; }
    static constexpr qreal fontTitle() { return 18; }
    static constexpr qreal fontHeading() { return 22; }
    static constexpr qreal radius() { return 8; }
    static constexpr qreal radiusLarge() { return 12; }
    static constexpr qreal radiusButton() { return 9; }
    static constexpr qreal radiusMenuRow() { return 7; }
    // Room rows and chips are rounder in the light variant.
    qreal radiusRow() const { return palette_.dark ? 10 : 12; }
    // On a chip of chipHeight(), 26, half the height is 13. The light radius of 14 therefore gives
    // fully round ends, while the dark radius of 8 leaves 10 pixels of straight edge between the
    // corners.
    qreal radiusChip() const { return palette_.dark ? 8 : 14; }
    static constexpr qreal buttonSize() { return 32; }
    static constexpr qreal smallButtonSize() { return 30; }
    static constexpr qreal chipHeight() { return 26; }
    static constexpr qreal menuRowHeight() { return 33; }
    static constexpr qreal padding() { return 14; }
    static constexpr qreal paddingSmall() { return 10; }
    static constexpr qreal gap() { return 8; }
    // The ring around a control that has the keyboard focus.
    static constexpr qreal focusWidth() { return 2; }
    // Timeline sizes.
    int timelineGutter() const { return 24; }
    // The timeline sizes are whole numbers returned by ordinary members, so C++ code needs an
    // instance to read them, unlike the static sizes above.
    int timelineAvatar() const { return 40; }
    int timelineGap() const { return 14; }
    int bubbleMaxWidth() const { return 660; }
    int quoteMaxWidth() const { return 520; }
    int bodyLineHeight() const { return 22; }
    int cardRadius() const { return 12; }

signals:
    // One signal serves all the properties that follow the variant, so a single emission makes QML
    // read each bound one again. apply_theme() emits it after the stored palette and the
    // application palette are in place, so a slot sees the new state. A call that ends with the
    // same variant does not emit it.
    void changed();

private:
    // Reads `palette_`, so it has to run after the new palette is stored. It builds the whole
    // application palette anew and does not adjust the old one.
    void apply_palette_to_theme();

    // Not owned, and read afresh on each apply_theme(), so the store must outlive the Theme.
    // Nothing here watches it: after a change of preference someone has to call reapply().
    const prefs::PrefsStore* prefs_;
    // Starts light, so that getters used before the first install return real colours and not
    // invalid ones.
    theme::Palette palette_ = theme::Palette::make(false);
    // Tells "light by default" from "light installed", which the palette alone cannot. It makes
    // the first apply_theme() do its full work whichever variant it picks.
    bool installed_ = false;
    // The last value given to apply_theme(), also when that call changed nothing. Before any call
    // it is false, so an early reapply() works as if the system were light.
    bool system_dark_ = false;
};

}  // namespace kivo::ui
