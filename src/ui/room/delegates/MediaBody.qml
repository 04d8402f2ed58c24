import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// A picture, sticker or video frame in the box reserved from the event's size, so a late picture
// never moves the list; the file name shows until it has loaded. A click opens it.
Column {
    id: media

    property string itemId
    property var info
    property bool video: false
    // What shows around the picture (the row's colour, hovered or not): its rounded corners are
    // cut in this colour, which costs no layer while the list scrolls.
    property color backdrop: Theme.bg
    property TimelineRouter router

    spacing: 6

    T.AbstractButton {
        id: frame

        objectName: "media-" + media.itemId
        width: Math.min(media.info.width, media.width)
        height: media.info.height * (width / media.info.width)
        Accessible.role: Accessible.Button
        Accessible.name: media.info.name
        onClicked: media.router.mediaOpened(media.itemId)
        background: Rectangle {
            radius: Theme.cardRadius
            // The inset colours: the palette's "panel" pair.
            color: Theme.panel
            border.width: 1
            border.color: Theme.panel_alt
            visible: picture.status !== Image.Ready
        }
        Item {
            anchors.fill: parent
            clip: corners.visible

            Image {
                id: picture

                objectName: "picture-" + media.itemId
                anchors.fill: parent
                source: media.info.url
                sourceSize.width: Math.ceil(frame.width)
                sourceSize.height: Math.ceil(frame.height)
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
                cache: false
                visible: status === Image.Ready
            }
            // A border whose inner edge is the picture's rounded outline; the part outside the frame
            // is clipped away.
            Rectangle {
                id: corners

                readonly property real band: 5 // covers a corner up to radius 12: 12 * (sqrt(2) - 1) < 5

                objectName: "corners-" + media.itemId
                x: -band
                y: -band
                width: parent.width + 2 * band
                height: parent.height + 2 * band
                visible: picture.visible && media.info.radius > 0
                radius: media.info.radius + band
                color: "transparent"
                border.width: band
                border.color: media.backdrop
            }
            Rectangle {
                x: 10
                y: parent.height - height - 10
                visible: picture.status !== Image.Ready
                width: name.implicitWidth + 16
                height: name.implicitHeight + 6
                radius: 6
                color: Theme.bg

                NameLabel {
                    id: name

                    anchors.centerIn: parent
                    name: media.info.name
                    size: 11
                    font.family: Theme.monoFont
                    colour: Theme.text_secondary
                }
            }
            Rectangle {
                anchors.centerIn: parent
                visible: media.video
                width: 44
                height: 44
                radius: 22
                color: Qt.rgba(0, 0, 0, 0.5)

                Icon {
                    anchors.centerIn: parent
                    name: "play"
                    size: 18
                    stroke: 0
                    colour: "#ffffff"
                }
            }
        }
    }
    KLabel {
        width: media.width
        visible: text !== ""
        text: media.info.caption
        wrapMode: Text.Wrap
    }
}
