import QtQuick
import Kivo.Ui

// A file: a badge with its extension, its name and size, and "Скачать", which asks the room view to
// save it.
Column {
    id: card

    property string itemId
    property var file
    property TimelineRouter router

    topPadding: 2
    spacing: 6

    Rectangle {
        objectName: "file-" + card.itemId
        width: Math.min(320, card.width)
        height: 60
        radius: Theme.cardRadius
        color: "transparent"
        border.width: 1
        border.color: Theme.border

        Rectangle {
            id: badge

            objectName: "file-badge-" + card.itemId
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 40
            height: 40
            radius: 9
            color: Theme.control

            KLabel {
                objectName: "file-badge-text-" + card.itemId
                anchors.centerIn: parent
                text: card.file.badge
                size: 10.5
                weight: 600
                font.family: Theme.monoFont
                colour: Theme.text_secondary
            }
        }
        Column {
            anchors.left: badge.right
            anchors.leftMargin: 12
            anchors.right: download.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter

            NameLabel {
                objectName: "file-name-" + card.itemId
                width: parent.width
                name: card.file.name
                size: 13
                weight: 500
                ellipsis: true
            }
            KLabel {
                objectName: "file-size-" + card.itemId
                width: parent.width
                visible: text !== ""
                text: card.file.size
                size: 12
                colour: Theme.text_muted
            }
        }
        LinkButton {
            id: download

            objectName: "download-" + card.itemId
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            text: "Скачать"
            colour: Theme.accent_strong
            onClicked: card.router.fileSaveRequested(card.itemId)

            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }
        }
    }
    KLabel {
        width: card.width
        visible: text !== ""
        text: card.file.caption
        wrapMode: Text.Wrap
    }
}
