import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings.Account

// The account sign-out's confirmation over the whole settings card, shown while it is open.
Rectangle {
    id: layer
    required property AccountSettingsController controller

    objectName: "logout-layer"
    visible: controller.signOutConfirmOpen
    color: Theme.overlay

    MouseArea {
        anchors.fill: parent
    }

    DialogCard {
        objectName: "logout-card"
        anchors.centerIn: parent
        width: 360
        height: column.implicitHeight + 40
        radius: 14
        Column {
            id: column
            anchors {
                left: parent.left
                right: parent.right
                top: parent.top
                margins: 20
            }
            spacing: 10
            KLabel {
                text: "Выйти из аккаунта?"
                size: 15
                weight: 600
            }
            KLabel {
                width: parent.width
                text: "Ключи шифрования на этом устройстве будут удалены. Без резервной копии старые сообщения станут недоступны."
                size: 12.5
                wrapMode: Text.Wrap
            }
            Row {
                anchors.right: parent.right
                topPadding: 6
                spacing: 8
                SettingsButton {
                    objectName: "logout-cancel"
                    label: "Отмена"
                    onClicked: layer.controller.cancel_sign_out()
                }
                KButton {
                    id: confirm
                    objectName: "logout-confirm"
                    text: "Выйти"
                    implicitHeight: 30
                    implicitWidth: confirmLabel.implicitWidth + 24
                    onClicked: layer.controller.confirm_sign_out()
                    KLabel {
                        id: confirmLabel
                        anchors.centerIn: parent
                        text: confirm.text
                        size: 12.5
                        weight: 600
                        colour: "#ffffff"
                    }
                    background: Rectangle {
                        radius: 8
                        color: Theme.danger
                        FocusRing {
                            shown: confirm.visualFocus
                        }
                    }
                }
            }
        }
    }
}
