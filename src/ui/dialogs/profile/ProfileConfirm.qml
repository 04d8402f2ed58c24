import QtQuick
import Kivo.Ui
import Kivo.Ui.Dialogs.Profile

// The kick or ban confirmation with its reason input.
Rectangle {
    id: box
    required property ProfileCardController controller

    Component.onCompleted: reason.forceActiveFocus()
    objectName: "mod-confirm"
    height: column.implicitHeight + 28
    radius: 12
    color: "transparent"
    border.width: 1
    border.color: Theme.border

    Column {
        id: column
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            margins: 14
        }
        spacing: 8
        KLabel {
            objectName: "mod-prompt"
            width: parent.width
            text: box.controller.prompt
            size: 13
            weight: 600
            wrapMode: Text.Wrap
        }
        Rectangle {
            width: parent.width
            height: 36
            radius: 10
            color: Theme.input_bg
            border.width: 1
            border.color: Theme.input_border
            TextInput {
                id: reason
                objectName: "mod-reason"
                activeFocusOnTab: true
                anchors {
                    left: parent.left
                    right: parent.right
                    leftMargin: 14
                    rightMargin: 14
                    verticalCenter: parent.verticalCenter
                }
                clip: true
                text: box.controller.reason
                color: Theme.text
                selectionColor: Theme.accent_soft
                font.family: Theme.uiFont
                font.pointSize: 13 * 0.75
                Accessible.role: Accessible.EditableText
                Accessible.name: "Причина"
                onTextEdited: box.controller.reason = text
                Keys.onReturnPressed: box.controller.run_moderation()
                Keys.onEnterPressed: box.controller.run_moderation()
                KLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: reason.text === ""
                    text: "Причина (видна участникам)"
                    size: 13
                    colour: Theme.text_muted
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            Repeater {
                model: [{
                        "id": "mod-cancel",
                        "danger": false
                    }, {
                        "id": "mod-run",
                        "danger": true
                    }]
                delegate: KButton {
                    id: button
                    required property var modelData
                    objectName: button.modelData.id
                    text: button.modelData.danger ? box.controller.runLabel : "Отмена"
                    implicitHeight: 32
                    implicitWidth: caption.implicitWidth + 24
                    opacity: button.hovered ? 0.9 : 1
                    onClicked: button.modelData.danger ? box.controller.run_moderation() : box.controller.cancel_moderation()
                    KLabel {
                        id: caption
                        anchors.centerIn: parent
                        text: button.text
                        size: 12.5
                        weight: 600
                        colour: button.modelData.danger ? "#ffffff" : Theme.text
                    }
                    background: Rectangle {
                        radius: 8
                        color: button.modelData.danger ? Theme.danger : Theme.tint_07
                        FocusRing {
                            shown: button.visualFocus
                        }
                    }
                }
            }
        }
    }
}
