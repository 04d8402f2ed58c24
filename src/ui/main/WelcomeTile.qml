import QtQuick
import Kivo.Ui

// One tile of the welcome block.
KButton {
    id: tile
    property string title
    property string subtitle

    text: title
    Accessible.description: subtitle
    implicitHeight: column.implicitHeight + 36

    background: Rectangle {
        radius: 14
        border.color: Theme.border
        color: tile.hovered ? Theme.hover : "transparent"
        FocusRing {
            shown: tile.visualFocus
        }
    }

    Column {
        id: column
        anchors {
            fill: parent
            margins: 18
        }
        spacing: 6
        KLabel {
            text: tile.title
            size: 14.5
            weight: 600
        }
        KLabel {
            width: parent.width
            text: tile.subtitle
            size: Theme.fontLabel
            wrapMode: Text.WordWrap
            lineHeightMode: Text.FixedHeight
            lineHeight: 17
            colour: Theme.text_muted
        }
    }
}
