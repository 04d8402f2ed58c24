import QtQuick
import Kivo.Ui

// A small neutral button of the settings sections; `colour` is its label's colour.
KButton {
    id: button
    property color colour: Theme.text

    implicitHeight: 30
    implicitWidth: contentItem.implicitWidth + 24
    opacity: hovered ? 0.85 : 1

    contentItem: KLabel {
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: button.text
        size: Theme.fontLabel
        weight: 600
        colour: button.colour
    }
    background: Rectangle {
        radius: 8
        color: Theme.control
        FocusRing {
            shown: button.visualFocus
        }
    }
}
