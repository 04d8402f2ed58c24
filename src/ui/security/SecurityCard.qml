import QtQuick
import Kivo.Ui
import Kivo.Ui.Security

// The dialog opened later: a card over a dimmed window. Escape closes it.
Rectangle {
    id: scrim
    required property SecurityController view

    objectName: "security-scrim"
    color: Theme.overlay
    focus: true
    Component.onCompleted: forceActiveFocus()
    Keys.onEscapePressed: event => {
        event.accepted = scrim.view.escape();
    }

    // Clicks stay in the dialog.
    MouseArea {
        anchors.fill: parent
    }

    DialogCard {
        objectName: "security-card"
        anchors.centerIn: parent
        width: 476
        height: flow.implicitHeight + 28 + 24
        radius: 16

        SecurityFlow {
            id: flow
            view: scrim.view
            x: 28
            y: 28
            width: parent.width - 56
        }
    }
}
