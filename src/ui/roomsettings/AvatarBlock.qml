import QtQuick
import Kivo.Ui
import Kivo.Ui.RoomSettings

// The picture row of the room edit dialog: the picture (or the initials of the name being typed),
// "Загрузить фото" and "Убрать" or "Вернуть", and the hint.
Row {
    id: block
    required property RoomEditViewController view

    spacing: 16
    KButton {
        objectName: "edit-avatar"
        text: "Загрузить фото"
        enabled: block.view.avatarEnabled
        width: 72
        height: 72
        onClicked: block.view.pick_avatar()
        background: Avatar {
            name: block.view.initialsName
            identity: block.view.colourKey
            size: 72
            fontSize: 26
            square: true
            image: block.view.avatarSource
        }
    }
    Column {
        width: block.width - 72 - block.spacing
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Row {
            spacing: 8
            DialogButton {
                objectName: "edit-avatar-pick"
                label: "Загрузить фото"
                enabled: block.view.avatarEnabled
                onClicked: block.view.pick_avatar()
            }
            DialogButton {
                objectName: "edit-avatar-remove"
                visible: block.view.showRemove
                label: "Убрать"
                ink: Theme.danger
                enabled: block.view.avatarEnabled
                onClicked: block.view.remove_avatar()
            }
            DialogButton {
                objectName: "edit-avatar-restore"
                visible: block.view.showRestore
                label: "Вернуть"
                enabled: !block.view.saving
                onClicked: block.view.restore_avatar()
            }
        }
        KLabel {
            width: parent.width
            text: "JPEG, PNG или GIF. Большие изображения уменьшаются до 1024 px."
            size: 11.5
            colour: Theme.text_muted
            lineHeight: 16
            lineHeightMode: Text.FixedHeight
            wrapMode: Text.Wrap
        }
    }
}
