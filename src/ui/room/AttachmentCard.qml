import QtQuick
import Kivo.Ui

// One file waiting to be sent: a thumbnail for an image, else a type badge with name and size;
// the round button at its corner takes it off the list.
Item {
    id: card

    required property string attachmentId
    required property string name
    required property string sizeText
    required property string badge
    required property bool isImage
    required property url previewSource
    signal removeRequested(string id)

    implicitWidth: frame.width + 6
    implicitHeight: frame.height + 6

    Rectangle {
        id: frame
        y: 6
        width: card.isImage ? 112 : 200
        height: 84
        radius: 10
        color: "transparent"
        border.width: 1
        border.color: Theme.border

        Rectangle {
            anchors.fill: parent
            visible: card.isImage
            radius: 10
            color: Theme.bg_subtle
            clip: true
            Image {
                id: thumb
                anchors.fill: parent
                source: card.isImage ? card.previewSource : ""
                sourceSize.width: 224
                sourceSize.height: 168
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
            }
            Rectangle {
                visible: thumb.status !== Image.Ready
                x: 6
                y: parent.height - height - 6
                width: Math.min(chip.implicitWidth + 10, 100)
                height: chip.implicitHeight + 4
                radius: 4
                color: Theme.bg
                NameLabel {
                    id: chip
                    x: 5
                    y: 2
                    width: parent.width - 10
                    name: card.name
                    size: 10
                    colour: Theme.text_secondary
                    font.family: Theme.monoFont
                    ellipsis: true
                }
            }
        }
        Row {
            visible: !card.isImage
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Rectangle {
                width: 36
                height: 36
                radius: 8
                color: Theme.control
                KLabel {
                    anchors.centerIn: parent
                    text: card.badge
                    size: 10
                    weight: 600
                    colour: Theme.text_secondary
                    font.family: Theme.monoFont
                }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: 200 - 24 - 46
                spacing: 2
                NameLabel {
                    width: parent.width
                    name: card.name
                    size: 12.5
                    weight: 500
                    ellipsis: true
                }
                KLabel {
                    visible: card.sizeText !== ""
                    text: card.sizeText
                    size: 11.5
                    colour: Theme.text_muted
                }
            }
        }
        ComposerButton {
            objectName: "remove-" + card.attachmentId
            x: parent.width - width + 6
            y: -6
            implicitWidth: 20
            implicitHeight: 20
            round: true
            active: true
            iconName: "xmark"
            iconSize: 9
            stroke: 1.6
            label: "Убрать " + card.name
            onClicked: card.removeRequested(card.attachmentId)
        }
    }
}
