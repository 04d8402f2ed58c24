import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Settings.Account

// The confirmation of signing one session out, inside its row: the question, the password or the
// browser instruction, the last error, and the buttons.
Rectangle {
    id: panel
    required property AccountSettingsController controller
    readonly property int stage: controller.removalStage

    function send() {
        controller.sign_out_device(password.text);
    }

    objectName: "removal-panel"
    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: "transparent"
    border.width: 1
    border.color: Theme.border

    Connections {
        target: panel.controller
        function onPasswordCleared() {
            password.clear();
        }
    }

    Column {
        id: column
        anchors {
            fill: parent
            margins: 14
        }
        spacing: 8
        KLabel {
            objectName: "removal-title"
            width: parent.width
            text: panel.controller.removalTitle
            size: 13
            weight: 600
            wrapMode: Text.Wrap
        }
        KLabel {
            visible: panel.stage === AccountSettingsController.Ask
            width: parent.width
            text: "Сессия завершится, устройство потеряет доступ к аккаунту и ключам шифрования."
            size: 12
            colour: Theme.text_muted
            wrapMode: Text.Wrap
            lineHeight: 17
            lineHeightMode: Text.FixedHeight
        }
        Rectangle {
            visible: panel.stage === AccountSettingsController.Password
            width: parent.width
            height: 36
            radius: 9
            color: Theme.input_bg
            border.width: 1
            border.color: panel.controller.removalError !== "" ? Theme.danger : Theme.input_border
            TextInput {
                id: password
                objectName: "removal-password"
                activeFocusOnTab: true
                anchors {
                    left: parent.left
                    right: parent.right
                    leftMargin: 12
                    rightMargin: 12
                    verticalCenter: parent.verticalCenter
                }
                clip: true
                echoMode: TextInput.Password
                color: Theme.text
                font.family: Theme.uiFont
                font.pointSize: 13 * 0.75
                Accessible.role: Accessible.EditableText
                Accessible.name: "Пароль"
                Accessible.passwordEdit: true
                Keys.onReturnPressed: panel.send()
                Keys.onEnterPressed: panel.send()
                KLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: password.text === ""
                    text: "Пароль"
                    size: 13
                    colour: Theme.text_muted
                }
            }
        }
        KLabel {
            objectName: "removal-error"
            visible: panel.controller.removalError !== ""
            width: parent.width
            text: panel.controller.removalError
            size: 12
            colour: Theme.danger
            wrapMode: Text.Wrap
        }
        RowLayout {
            width: parent.width
            spacing: 8
            Item {
                Layout.fillWidth: true
            }
            KLabel {
                visible: panel.controller.removalBusy
                text: "…"
                size: 12.5
                colour: Theme.text_muted
            }
            SettingsButton {
                objectName: "removal-cancel"
                label: "Отмена"
                onClicked: panel.controller.cancel_device_removal()
            }
            KButton {
                id: go
                objectName: "removal-go"
                text: panel.stage === AccountSettingsController.Browser ? "Готово" : "Выйти"
                pointer: !panel.controller.removalBusy
                implicitHeight: 30
                implicitWidth: goLabel.implicitWidth + 24
                opacity: panel.controller.removalBusy ? 0.5 : 1
                onClicked: panel.send()
                KLabel {
                    id: goLabel
                    anchors.centerIn: parent
                    text: go.text
                    size: 12.5
                    weight: 600
                    colour: "#ffffff"
                }
                background: Rectangle {
                    radius: 8
                    color: Theme.danger
                    FocusRing {
                        shown: go.visualFocus
                    }
                }
            }
        }
    }
    onStageChanged: if (visible && stage === AccountSettingsController.Password)
        password.forceActiveFocus()
}
