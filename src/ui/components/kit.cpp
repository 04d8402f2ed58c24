/*
 * Passes QML calls on to plain C++ helpers for names, colours, labels and icons: a QString goes in
 * as UTF-8, and the answer comes back as a QString or QColor. The object keeps no state of its own
 * between calls. Search excerpts are put together here, with their text escaped before any markup
 * is added around it.
 */
#include "ui/components/kit.h"

#include "core/outside_text.h"
#include "shell/icons.h"
#include "shell/identity.h"
#include "shell/labels.h"
#include "ui/components/theme.h"  // to_qcolor

namespace kivo::ui {
namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

QString Kit::initials(const QString& name) const { return QString::fromStdString(avatar_initials(utf8(name))); }

QString Kit::tame(const QString& text) const { return QString::fromStdString(unicode::tame_outside_text(utf8(text))); }

QString Kit::outside(const QString& name) const {
    return QString::fromStdString(unicode::isolate_outside_text(utf8(name)));
}

QColor Kit::avatarColor(const QString& id, bool dark) const { return to_qcolor(avatar_color(utf8(id), dark)); }

QColor Kit::nameColor(const QString& id, bool dark) const { return to_qcolor(name_color(utf8(id), dark)); }

QColor Kit::hexColor(const QString& text) const {
    auto rgb = parse_hex_color(utf8(text));
    if (!rgb) return {};
    return QColor::fromRgbF(rgb->r, rgb->g, rgb->b);
}

// QML numbers are doubles, hence the parameter type. A negative count becomes 0 before the cast,
// because converting a negative double to an unsigned integer is undefined; a fraction is cut, so
// 12.9 counts as 12.
QString Kit::memberCount(double n) const {
    return QString::fromStdString(labels::member_count_label(n < 0 ? 0 : static_cast<std::uint64_t>(n)));
}

namespace {

QString escaped(const QString& text) {
    QString html = text.toHtmlEscaped();
    // Comes after the escaping, which would otherwise turn the tag itself into visible text:
    // "a<b", newline, "c" becomes "a&lt;b<br>c".
    html.replace(u'\n', QStringLiteral("<br>"));
    return html;
}

}  // namespace

QString Kit::snippetHtml(const QVariantList& pieces, const QString& plain, const QColor& text,
                         const QColor& highlight) const {
    if (pieces.isEmpty()) return escaped(plain);
    QString html;
    for (const QVariant& piece : pieces) {
        const QVariantMap map = piece.toMap();
        const QString part = escaped(map.value(QStringLiteral("text")).toString());
        if (map.value(QStringLiteral("matched")).toBool()) {
            // One arg() call with three strings fills all places in a single pass, so a "%1"
            // inside the message text stays as written. Chained calls would replace it.
            html += QStringLiteral("<span style=\"color:%1;background-color:%2\">%3</span>")
                        .arg(text.name(QColor::HexArgb), highlight.name(QColor::HexArgb), part);
        } else {
            html += part;
        }
    }
    return html;
}

QString Kit::icon(const QString& name, double size, double stroke, const QColor& colour) const {
    auto icon = icon_from_name(utf8(name));
    if (!icon) return {};
    const std::string path = icon_asset_path(*icon, static_cast<float>(size), static_cast<float>(stroke));
    // The colour is written as eight hex digits, alpha first, padded with zeros so that a low
    // alpha keeps its width: 0x00112233 becomes "00112233".
    return QStringLiteral("image://kivo-icon/%1/").arg(colour.rgba(), 8, 16, QLatin1Char('0')) +
           QString::fromStdString(path.substr(kIconPrefix.size()));
}

}  // namespace kivo::ui
