import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// A file: its name and size, and a download button that asks the room view to save it.
Column {
    id: card

    property string itemId
    property var file
    property TimelineRouter router

    spacing: 6

    Rectangle {
        width: Math.min(360, card.width)
        height: 56
        radius: Theme.cardRadius
        color: Theme.surface_muted
        border.width: 1
        border.color: Theme.border

        Column {
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.right: download.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            KLabel {
                width: parent.width
                text: card.file.name
                weight: 500
                ellipsis: true
            }
            KLabel {
                width: parent.width
                text: card.file.size
                size: 11
                font.family: Theme.monoFont
                colour: Theme.text_muted
            }
        }
        T.AbstractButton {
            id: download

            objectName: "download-" + card.itemId
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            Accessible.role: Accessible.Button
            Accessible.name: "Скачать"
            onClicked: card.router.fileSaveRequested(card.itemId)
            background: Rectangle {
                radius: 8
                color: download.hovered ? Theme.hover : "transparent"
            }
            contentItem: Icon {
                name: "download"
                size: 16
                colour: Theme.text_secondary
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
