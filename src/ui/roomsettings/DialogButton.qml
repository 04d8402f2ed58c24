import QtQuick
import Kivo.Ui

// A button of the room edit dialog: the secondary look (subtle fill) or the accent save button.
// A disabled one is drawn at half opacity and takes no click.
KButton {
    id: button
    property string label
    property color ink: Theme.text
    property bool primary: false

    text: label
    enabled: true
    pointer: enabled
    implicitHeight: 30
    implicitWidth: caption.implicitWidth + (primary ? 28 : 24)
    opacity: !enabled ? 0.5 : hovered ? (primary ? 0.88 : 0.85) : 1

    KLabel {
        id: caption
        anchors.centerIn: parent
        text: button.label
        size: button.primary ? 13 : 12.5
        weight: 600
        colour: button.primary ? Theme.on_accent : button.ink
    }
    background: Rectangle {
        radius: 8
        color: button.primary ? Theme.accent : Theme.tint_07
        FocusRing {
            shown: button.visualFocus
        }
    }
}
