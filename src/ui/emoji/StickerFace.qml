import QtQuick
import Kivo.Ui
import Kivo.Ui.Emoji

// The sticker face: a status text (loading, failure with a retry, no stickers) or the list.
Item {
    id: face
    required property EmojiPickerController view

    readonly property bool showList: face.view.stickerState === EmojiPickerController.Loaded && !face.view.stickersEmpty

    Rectangle {
        id: divider
        y: 8
        width: parent.width
        height: 1
        color: Theme.divider
    }
    Column {
        visible: !face.showList
        anchors.centerIn: parent
        spacing: 8
        KLabel {
            objectName: "stickers-status"
            anchors.horizontalCenter: parent.horizontalCenter
            text: face.view.stickerState === EmojiPickerController.Failed ? "Не удалось загрузить стикеры" : face.view.stickersEmpty ? "В этом чате нет стикеров" : "Загрузка…"
            size: 13
            colour: Theme.text_muted
        }
        KButton {
            id: retry
            objectName: "stickers-retry"
            visible: face.view.stickerState === EmojiPickerController.Failed
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Повторить"
            width: retryLabel.implicitWidth
            height: retryLabel.implicitHeight
            onClicked: face.view.on_stickers_retry()
            KLabel {
                id: retryLabel
                text: retry.text
                size: 12.5
                weight: 500
                colour: Theme.accent_strong
            }
        }
    }
    ListView {
        id: list
        objectName: "stickers"
        visible: face.showList
        x: 10
        y: divider.y + 1
        width: parent.width - 20
        height: parent.height - y - 10
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: face.view.stickerRows
        // qmllint disable unqualified
        delegate: StickerRow {
            width: list.width
            view: face.view
        }
        // qmllint enable unqualified
    }
}
