import QtQuick
import Kivo.Ui

// One of the two answer buttons of the invitation screen; while the screen is busy it is dimmed
// and takes no clicks.
KButton {
    id: button
    property string label
    property color fill
    property color ink
    property bool busy: false

    text: label
    enabled: !busy
    implicitHeight: 42
    opacity: busy ? 0.5 : hovered ? 0.88 : 1

    KLabel {
        anchors.centerIn: parent
        text: button.label
        size: 13.5
        weight: 600
        colour: button.ink
    }

    background: Rectangle {
        radius: 10
        color: button.fill
        FocusRing {
            shown: button.visualFocus
        }
    }
}
