import QtQuick
import Kivo.Ui
import Kivo.Ui.NewChat

// The room tab: name, topic, private or public (with the address), encryption, the error line and
// the buttons.
Column {
    id: form
    required property NewChatController controller

    function focusInput() {
        name.focusInput();
    }

    leftPadding: 20
    rightPadding: 20
    topPadding: 4
    bottomPadding: 20
    spacing: 16

    Column {
        width: form.width - 40
        spacing: 7
        KLabel {
            text: "Название"
            size: 12
            weight: 600
            colour: Theme.text_muted
        }
        FormInput {
            id: name
            width: parent.width
            inputName: "room-name"
            text: form.controller.name
            placeholder: "Например, Дизайн клиента"
            onEdited: text => form.controller.set_name(text)
            onAccepted: form.controller.create_room()
        }
    }
    Column {
        width: form.width - 40
        spacing: 7
        Row {
            KLabel {
                text: "Тема"
                size: 12
                weight: 600
                colour: Theme.text_muted
            }
            KLabel {
                text: " — необязательно"
                size: 12
                colour: Theme.text_muted
            }
        }
        FormInput {
            width: parent.width
            inputName: "room-topic"
            text: form.controller.topic
            placeholder: "О чём эта комната"
            onEdited: text => form.controller.set_topic(text)
            onAccepted: form.controller.create_room()
        }
    }
    Row {
        spacing: 10
        VisibilityCard {
            objectName: "private"
            width: (form.width - 50) / 2
            title: "Приватная"
            description: "Вход только по приглашению"
            current: !form.controller.isPublic
            onClicked: form.controller.choose_visibility(false)
        }
        VisibilityCard {
            objectName: "public"
            width: (form.width - 50) / 2
            title: "Публичная"
            description: "Любой может найти и войти"
            current: form.controller.isPublic
            onClicked: form.controller.choose_visibility(true)
        }
    }
    Rectangle {
        objectName: "room-address-row"
        visible: form.controller.isPublic
        width: form.width - 40
        height: 40
        radius: 10
        color: Theme.input_bg
        border.width: 1
        border.color: Theme.input_border
        KLabel {
            id: hash
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            text: "#"
            size: 13
            font.family: Theme.monoFont
        }
        FormInput {
            anchors {
                left: hash.right
                right: server.left
                leftMargin: 2 - 14
                rightMargin: 2 - 14
                verticalCenter: parent.verticalCenter
            }
            color: "transparent"
            border.width: 0
            mono: true
            fontSize: 13
            inputName: "room-address"
            text: form.controller.address
            placeholder: "dizajn-klienta"
            onEdited: text => form.controller.set_address(text)
            onAccepted: form.controller.create_room()
        }
        KLabel {
            id: server
            objectName: "room-server"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: ":" + form.controller.serverName
            size: 13
            font.family: Theme.monoFont
        }
    }
    KButton {
        id: encryption
        objectName: "encryption"
        width: form.width - 40
        implicitHeight: Math.max(texts.implicitHeight, toggle.height) + 24
        text: "Сквозное шифрование"
        Accessible.role: Accessible.CheckBox
        Accessible.checked: form.controller.encrypted
        onClicked: form.controller.toggle_encryption()
        background: Rectangle {
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Theme.border
            FocusRing {
                shown: encryption.visualFocus
            }
        }
        // Drawn as children, not the deferred content item: the parts refer to each other by id.
        Item {
            anchors.fill: parent
            Column {
                id: texts
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 28 - 14 - toggle.width
                spacing: 2
                KLabel {
                    text: "Сквозное шифрование"
                    size: 13.5
                    weight: 500
                }
                KLabel {
                    objectName: "encryption-hint"
                    width: parent.width
                    text: form.controller.encryptionHint
                    size: 12
                    colour: Theme.text_muted
                    wrapMode: Text.Wrap
                }
            }
            ToggleSwitch {
                id: toggle
                objectName: "encryption-switch"
                anchors.right: parent.right
                anchors.rightMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                on: form.controller.encrypted
            }
        }
    }
    KLabel {
        objectName: "room-error"
        visible: form.controller.error !== ""
        width: form.width - 40
        text: form.controller.error
        size: 12.5
        colour: Theme.danger
        wrapMode: Text.Wrap
    }
    Row {
        anchors.right: parent.right
        anchors.rightMargin: 20
        spacing: 8
        TextButton {
            objectName: "cancel"
            label: "Отмена"
            variant: "secondary"
            implicitHeight: 38
            fontSize: 13
            onClicked: form.controller.close()
        }
        TextButton {
            objectName: "create"
            label: form.controller.createLabel
            enabled: form.controller.canCreate
            implicitHeight: 38
            fontSize: 13
            onClicked: form.controller.create_room()
        }
    }
}
