import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// An audio clip: a play button that asks the room view to play it, its name and length.
Rectangle {
    id: card

    property string itemId
    property var audio
    property TimelineRouter router
    readonly property int seconds: Math.round(audio.durationMs / 1000)

    width: Math.min(360, parent ? parent.width : 360)
    height: 56
    radius: Theme.cardRadius
    color: Theme.surface_muted
    border.width: 1
    border.color: Theme.border

    T.AbstractButton {
        id: play

        objectName: "audio-" + card.itemId
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 36
        height: 36
        Accessible.role: Accessible.Button
        Accessible.name: "Воспроизвести"
        onClicked: card.router.audioPlayRequested(card.itemId)
        background: Rectangle {
            radius: 18
            color: Theme.accent
        }
        contentItem: Icon {
            name: "play"
            size: 16
            stroke: 0
            colour: Theme.on_accent
        }
    }
    Column {
        anchors.left: play.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        KLabel {
            width: parent.width
            text: card.audio.name
            weight: 500
            ellipsis: true
        }
        KLabel {
            visible: card.audio.durationMs > 0
            text: Math.floor(card.seconds / 60) + ":" + String(card.seconds % 60).padStart(2, "0")
            size: 11
            font.family: Theme.monoFont
            colour: Theme.text_muted
        }
    }
}
