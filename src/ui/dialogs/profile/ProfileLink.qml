import QtQuick
import Kivo.Ui

// A text link of the profile card.
KButton {
    id: link
    property color colour: Theme.text_secondary

    implicitWidth: caption.implicitWidth
    implicitHeight: caption.implicitHeight
    opacity: hovered ? 0.8 : 1

    KLabel {
        id: caption
        text: link.text
        size: 12.5
        weight: 600
        colour: link.colour
    }
    background: Item {
        FocusRing {
            radius: 3
            shown: link.visualFocus
        }
    }
}
