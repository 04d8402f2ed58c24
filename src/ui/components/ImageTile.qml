import QtQuick
import Kivo.Ui

// A square tile for a sticker or custom emoji. The calling view passes the image once the media
// cache has it; until then a framed tile shows a smile and an unframed one stays empty.
Rectangle {
    id: tile
    property url image
    property real size: 48
    property bool framed: false

    width: size
    height: size
    radius: framed ? 0.22 * size : 6
    color: framed ? Theme.control : "transparent"
    clip: true

    Image {
        id: picture
        anchors.fill: parent
        source: tile.image
        sourceSize.width: Math.ceil(tile.size)
        sourceSize.height: Math.ceil(tile.size)
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        visible: status === Image.Ready
    }
    Icon {
        objectName: "image-tile-placeholder"
        visible: tile.framed && picture.status !== Image.Ready
        anchors.centerIn: parent
        name: "smile"
        size: 0.4 * tile.size
        stroke: 1.5
        colour: Theme.text_muted
    }
}
