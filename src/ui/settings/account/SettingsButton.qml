import QtQuick
import Kivo.Ui

// The settings' standard button: 30 px high on the neutral surface, dimmed while hovered.
KButton {
    id: button
    property string label
    property color labelColour: Theme.text

    text: label
    implicitHeight: 30
    implicitWidth: caption.implicitWidth + 24
    opacity: hovered ? 0.85 : 1

    KLabel {
        id: caption
        anchors.centerIn: parent
        text: button.label
        size: 12.5
        weight: 600
        colour: button.labelColour
    }

    background: Rectangle {
        radius: 8
        color: Theme.tint_07
        FocusRing {
            shown: button.visualFocus
        }
    }
}
