import QtQuick
import QtQuick.Dialogs
import Kivo.Ui
import Kivo.Ui.Settings.Account

// The profile section: avatar with its buttons, the display name, and the account card with the
// Matrix ID and the homeserver.
Column {
    id: section
    required property AccountSettingsController controller

    spacing: 22

    FileDialog {
        id: picker
        title: "Выбрать"
        acceptLabel: "Выбрать"
        fileMode: FileDialog.OpenFile
        onAccepted: section.controller.start_avatar_upload(selectedFile)
    }

    Row {
        spacing: 18
        Avatar {
            objectName: "settings-avatar"
            anchors.verticalCenter: parent.verticalCenter
            size: 72
            fontSize: 26
            name: section.controller.nameText.trim() !== "" ? section.controller.nameText : section.controller.userId
            identity: section.controller.userId
            image: section.controller.avatarImage
            opacity: section.controller.avatarUploading ? 0.55 : 1
            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }
            TapHandler {
                onTapped: if (!section.controller.avatarUploading)
                    picker.open()
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            KLabel {
                objectName: "settings-shown-name"
                text: section.controller.shownName
                size: 15
                weight: 600
            }
            KLabel {
                text: "Так вас видят в чатах на любых серверах"
                size: 12.5
                colour: Theme.text_muted
            }
            Row {
                spacing: 8
                topPadding: 4
                SettingsButton {
                    objectName: "avatar-upload"
                    label: section.controller.avatarUploading ? "Загружаем…" : "Загрузить фото"
                    onClicked: if (!section.controller.avatarUploading)
                        picker.open()
                }
                SettingsButton {
                    objectName: "avatar-remove"
                    visible: section.controller.hasAvatar && !section.controller.avatarUploading
                    label: "Убрать"
                    onClicked: section.controller.remove_avatar()
                }
            }
        }
    }

    Column {
        width: parent.width
        spacing: 8
        KLabel {
            text: "Отображаемое имя"
            size: 12
            weight: 600
        }
        Rectangle {
            width: parent.width
            height: 40
            radius: 10
            color: Theme.input_bg
            border.width: 1
            border.color: section.controller.nameFailed ? Theme.danger : Theme.input_border
            TextInput {
                id: nameInput
                objectName: "settings-name"
                activeFocusOnTab: true
                anchors {
                    left: parent.left
                    right: parent.right
                    leftMargin: 14
                    rightMargin: 14
                    verticalCenter: parent.verticalCenter
                }
                clip: true
                text: section.controller.nameText
                color: Theme.text
                selectionColor: Theme.accent_soft
                font.family: Theme.uiFont
                font.pointSize: 14 * 0.75
                Accessible.role: Accessible.EditableText
                Accessible.name: "Отображаемое имя"
                onTextEdited: section.controller.nameText = text
                onEditingFinished: section.controller.save_display_name()
                KLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: nameInput.text === ""
                    text: "Имя"
                    size: 14
                    colour: Theme.text_muted
                }
            }
        }
        Row {
            visible: section.controller.statusText !== ""
            spacing: 10
            KLabel {
                objectName: "settings-status"
                width: Math.min(implicitWidth, section.width - 90)
                text: section.controller.statusText
                size: 12
                colour: Theme.danger
                wrapMode: Text.Wrap
            }
            LinkButton {
                objectName: "name-retry"
                visible: section.controller.nameFailed && !section.controller.nameSaving
                label: "Повторить"
                onClicked: section.controller.save_display_name()
            }
        }
    }

    Rectangle {
        width: parent.width
        height: card.implicitHeight
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Theme.border
        Column {
            id: card
            width: parent.width
            AccountInfoRow {
                width: parent.width
                label: "Matrix ID"
                value: section.controller.userId
                LinkButton {
                    objectName: "copy-mxid"
                    label: section.controller.mxidCopied ? "Скопировано" : "Копировать"
                    onClicked: section.controller.copy_matrix_id()
                }
            }
            AccountInfoRow {
                width: parent.width
                divider: true
                label: "Домашний сервер"
                value: section.controller.homeserver
            }
        }
    }
}
