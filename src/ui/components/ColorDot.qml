import QtQuick
import Kivo.Ui

// A disc in a role colour ("#e01b24"); a missing or unreadable colour gives a faded muted disc.
Rectangle {
    property string colourText
    property real diameter: 10
    readonly property color parsed: Kit.hexColor(colourText)

    width: diameter
    height: diameter
    radius: diameter / 2
    color: parsed.valid ? parsed : Qt.rgba(Theme.text_muted.r, Theme.text_muted.g, Theme.text_muted.b, Theme.text_muted.a * 0.45)
}
