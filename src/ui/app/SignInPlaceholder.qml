import QtQuick
import Kivo.Ui

// Stands in for the sign-in view until it is built.
Item {
    id: root
    property string notice

    objectName: "login-view"

    Column {
        anchors.centerIn: parent
        spacing: 12
        width: 360

        KLabel {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Kivo"
            size: 28
            weight: 700
        }
        KLabel {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Вход в аккаунт Matrix"
            size: 14
            colour: Theme.text_secondary
        }
        KLabel {
            objectName: "login-notice"
            visible: root.notice !== ""
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.notice
            size: 13
            colour: Theme.danger
        }
    }
}
