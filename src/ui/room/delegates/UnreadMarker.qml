import QtQuick
import Kivo.Ui

// Where the unread messages begin.
DividerRow {
    required property string itemId

    objectName: "unread-marker"
    label: "Новые сообщения"
    lineColour: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, Theme.accent.a * 0.5)
    textColour: Theme.accent
    topPadding: 10
    bottomPadding: 8
}
