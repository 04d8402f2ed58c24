import QtQuick
import Kivo.Ui

// One hit of the in-room search: sender and time, then the excerpt with its matches marked.
KButton {
    id: hit
    required property int index
    required property string eventId
    required property string senderId
    required property string senderName
    required property string dayTime
    required property string plainText
    required property var pieces
    required property bool selected

    objectName: "room-hit-" + index
    text: senderName
    height: column.implicitHeight + 20

    background: Rectangle {
        radius: 10
        color: hit.selected ? Theme.selected : hit.hovered ? Theme.hover : "transparent"
        FocusRing {
            shown: hit.visualFocus
        }
    }
    Column {
        id: column
        x: 10
        y: 10
        width: hit.width - 20
        spacing: 4
        Row {
            width: parent.width
            spacing: 8
            KLabel {
                width: Math.min(implicitWidth, parent.width - time.width - 8)
                text: hit.senderName
                size: 12.5
                weight: 600
                ellipsis: true
                colour: Kit.nameColor(hit.senderId, Theme.dark)
            }
            KLabel {
                id: time
                text: hit.dayTime
                size: 11
                colour: Theme.text_muted
            }
        }
        HighlightedSnippet {
            width: parent.width
            pieces: hit.pieces
            plainText: hit.plainText
            maxLines: 4
            backdrop: hit.selected ? Theme.selected : Theme.panel
        }
    }
}
