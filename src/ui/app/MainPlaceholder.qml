import QtQuick
import Kivo.Ui
import Kivo.Ui.App

// Stands in for the main view until it is built: who is signed in, how the sync goes, sign-out.
Item {
    id: root
    required property MainViewController view

    objectName: "main-view"

    Rectangle {
        anchors {
            left: parent.left
            top: parent.top
            bottom: parent.bottom
        }
        width: 320
        color: Theme.bg_sidebar
    }
    Column {
        anchors.centerIn: parent
        spacing: 10
        KLabel {
            objectName: "main-user-id"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.view.userId
            size: 16
            weight: 600
            font.family: Theme.monoFont
        }
        KLabel {
            objectName: "main-sync-state"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.view.syncText
            colour: Theme.text_muted
        }
        TextButton {
            objectName: "sign-out"
            anchors.horizontalCenter: parent.horizontalCenter
            label: root.view.signingOut ? "Выходим…" : "Выйти"
            variant: "secondary"
            onClicked: root.view.sign_out()
        }
    }
}
