import QtQuick
import Kivo.Ui

// A user's or room's picture: the image when there is one, else initials on the identity colour.
Rectangle {
    id: avatar
    property string name
    property string identity
    property real size: 40
    property real fontSize: 14
    property bool square: false
    property url image

    width: size
    height: size
    radius: square ? size * (Theme.dark ? 12 : 13) / 42 : size / 2
    // Under a picture the frame stays clear, so no colour shows along the picture's rounded edge.
    color: picture.status === Image.Ready ? "transparent" : Kit.avatarColor(identity, Theme.dark)
    clip: true

    Text {
        visible: picture.status !== Image.Ready
        anchors.centerIn: parent
        text: Kit.initials(avatar.name)
        textFormat: Text.PlainText
        color: "#ffffff"
        font.family: Theme.uiFont
        font.pointSize: avatar.fontSize * 0.75
        font.weight: 600
    }

    Image {
        id: picture
        anchors.fill: parent
        // The provider crops and rounds the picture to this frame's shape: clip would cut a square.
        source: String(avatar.image) === "" ? "" : avatar.image + "?corner=" + (avatar.radius / avatar.size).toFixed(4)
        // Logical pixels: Qt asks the provider for them times the screen's pixel ratio.
        sourceSize.width: Math.ceil(avatar.size)
        sourceSize.height: Math.ceil(avatar.size)
        fillMode: Image.PreserveAspectCrop
        // Decoded off the UI thread: a list shows many avatars at once.
        asynchronous: true
        visible: status === Image.Ready
    }
}
