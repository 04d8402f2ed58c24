import QtQuick
import Kivo.Ui

// A footer button of the access dialog. A disabled one stays clickable (the controller ignores
// what it cannot do) but is drawn at half opacity without the hand cursor.
KButton {
    id: button
    // 0 neutral, 1 primary, 2 danger.
    property int kind: 0
    property string label
    property bool available: true

    text: label
    pointer: available
    implicitHeight: 32
    opacity: !available ? 0.5 : hovered ? 0.88 : 1

    KLabel {
        anchors.centerIn: parent
        text: button.label
        size: 12.5
        weight: 600
        colour: button.kind === 1 ? Theme.on_accent : button.kind === 2 ? "#ffffff" : Theme.text
    }
    background: Rectangle {
        radius: 8
        color: button.kind === 1 ? Theme.accent : button.kind === 2 ? Theme.danger : Theme.tint_07
        FocusRing {
            shown: button.visualFocus
        }
    }
}
