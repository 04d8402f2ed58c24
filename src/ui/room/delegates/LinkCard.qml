import QtQuick
import QtQuick.Templates as T
import Kivo.Ui
import Kivo.Ui.Room

// The preview card of a message's first web link: site, title, description and picture in a bordered
// box. A click anywhere asks the room view to open the address, which checks it again first.
T.AbstractButton {
    id: card

    property string itemId
    property var preview
    property TimelineRouter router
    readonly property bool hasPicture: card.preview.hasImage === true

    objectName: "link-" + itemId
    implicitHeight: contentItem.implicitHeight + 24
    padding: 12
    hoverEnabled: true
    Accessible.role: Accessible.Link
    Accessible.name: card.preview.title
    onClicked: card.router.linkPreviewOpened(card.preview.url)

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    background: Rectangle {
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Theme.border
    }

    contentItem: Item {
        implicitHeight: Math.max(children[0].implicitHeight, card.hasPicture ? 72 : 0)

        Column {
            width: parent.width - (card.hasPicture ? 72 + 12 : 0)

            KLabel {
                objectName: "link-site-" + card.itemId
                width: parent.width
                text: card.preview.siteName
                size: 11.5
                weight: 500
                ellipsis: true
                colour: Theme.text_muted
            }
            KLabel {
                objectName: "link-title-" + card.itemId
                width: parent.width
                topPadding: 3
                text: card.preview.title
                size: 13.5
                weight: 600
                wrapMode: Text.Wrap
                maximumLineCount: 2
                lineHeight: 18
                lineHeightMode: Text.FixedHeight
                ellipsis: true
            }
            KLabel {
                objectName: "link-description-" + card.itemId
                width: parent.width
                topPadding: 3
                visible: card.preview.description !== ""
                text: card.preview.description
                size: 12.5
                wrapMode: Text.Wrap
                maximumLineCount: 2
                lineHeight: 17
                lineHeightMode: Text.FixedHeight
                ellipsis: true
                colour: Theme.text_secondary
            }
        }
        PreviewPicture {
            objectName: "link-picture-" + card.itemId
            anchors.right: parent.right
            width: 72
            height: 72
            radius: 8
            visible: card.hasPicture
            image: card.preview.image
        }
    }
}
