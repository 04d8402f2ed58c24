import QtQuick
import Kivo.Ui

// A text link of the dialog, reached by Tab and pressed with Enter or Space.
KButton {
    id: link
    property string label
    property int weight: 500
    property color colour: Theme.accent

    text: label
    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    contentItem: KLabel {
        text: link.label
        size: 12.5
        weight: link.weight
        colour: link.colour
    }
    background: Item {
        FocusRing {
            shown: link.visualFocus
        }
    }
}
