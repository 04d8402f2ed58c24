import QtQuick
import Kivo.Ui

// One of the two visibility choices of the room form: a title over a description, framed in the
// accent while chosen.
KButton {
    id: card
    property string title
    property string description
    property bool current

    text: title
    implicitHeight: column.implicitHeight + 24
    background: Rectangle {
        radius: 12
        color: "transparent"
        border.width: card.current ? 2 : 1
        border.color: card.current ? Theme.accent : Theme.border
        FocusRing {
            shown: card.visualFocus
        }
    }
    // Drawn as children, not the deferred content item: the parts refer to each other by id.
    Item {
        anchors.fill: parent
        Column {
            id: column
            x: 14
            y: 12
            width: parent.width - 28
            spacing: 3
            KLabel {
                text: card.title
                size: 13.5
                weight: 600
            }
            KLabel {
                width: parent.width
                text: card.description
                size: 12
                colour: Theme.text_muted
                wrapMode: Text.Wrap
            }
        }
    }
}
