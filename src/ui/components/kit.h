#pragma once
// Helpers of the shared QML components ("Kit" in QML): initials, identity colours, labels, icon
// sources. The rules live in plain C++ (identity.h, labels.h, icons.h); this only converts.
#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace kivo::ui {

class Kit : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    static Kit* create(QQmlEngine*, QJSEngine*) { return new Kit; }

    Q_INVOKABLE QString initials(const QString& name) const;
    // A name, room name or file name from outside as it is drawn alone: without direction
    // controls, runs of combining marks capped (core/outside_text.h).
    Q_INVOKABLE QString tame(const QString& text) const;
    // A name from outside as put into one of our sentences: tamed and bidi-isolated, so that it
    // cannot move the sentence's words and quotes. Not for a label holding only the name.
    Q_INVOKABLE QString outside(const QString& name) const;
    // Avatar background and sender-name colour for the light or dark variant (pass Theme.dark,
    // so that bindings follow a switch).
    Q_INVOKABLE QColor avatarColor(const QString& id, bool dark) const;
    Q_INVOKABLE QColor nameColor(const QString& id, bool dark) const;
    // The colour of a role colour text, or an invalid colour when it does not read.
    Q_INVOKABLE QColor hexColor(const QString& text) const;
    Q_INVOKABLE QString memberCount(double n) const;
    // Rich text of a search excerpt: `pieces` is a list of {text, matched}; their texts joined in
    // order, every matched piece in `text` on `highlight`. Without pieces, the plain text. Every
    // piece is escaped: excerpts are other people's messages.
    Q_INVOKABLE QString snippetHtml(const QVariantList& pieces, const QString& plain, const QColor& text,
                                    const QColor& highlight) const;
    // "image://kivo-icon/..." for an icon name at a size and stroke, tinted with the colour.
    Q_INVOKABLE QString icon(const QString& name, double size, double stroke, const QColor& colour) const;
};

}  // namespace kivo::ui
