import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// An audio clip as an inline player: play or pause, its name and time, a track that follows the
// player and seeks on a click (or, the clip playing, by the arrow keys once Tab reached it), and a
// save button. The state comes from the model, which follows the one audio player.
Column {
    id: clip

    property string itemId
    property var audio
    property TimelineRouter router

    topPadding: 2
    spacing: 6

    Rectangle {
        id: card

        objectName: "audio-" + clip.itemId
        width: Math.min(380, clip.width)
        height: 60
        radius: Theme.cardRadius
        color: "transparent"
        border.width: 1
        border.color: Theme.border

        T.AbstractButton {
            id: play

            objectName: card.objectName + "-play"
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            width: 38
            height: 38
            Accessible.role: Accessible.Button
            Accessible.name: clip.audio.playing ? "Пауза" : "Воспроизвести"
            onClicked: clip.router.audioPlayRequested(clip.itemId)
            background: Rectangle {
                radius: 19
                color: Theme.accent
                FocusRing {
                    shown: play.visualFocus
                }
            }
            contentItem: Item {
                KLabel {
                    anchors.centerIn: parent
                    visible: clip.audio.loading
                    text: "…"
                    size: 14
                    weight: 700
                    colour: Theme.on_accent
                }
                Icon {
                    anchors.centerIn: parent
                    visible: !clip.audio.loading
                    name: clip.audio.playing ? "pause" : "play"
                    size: 14
                    stroke: 1
                    colour: Theme.on_accent
                }
            }

            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }
        }
        Column {
            anchors.left: play.right
            anchors.leftMargin: 12
            anchors.right: save.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 5

            Row {
                width: parent.width
                spacing: 8

                NameLabel {
                    width: Math.max(0, parent.width - status.implicitWidth - 8)
                    anchors.verticalCenter: parent.verticalCenter
                    name: clip.audio.name
                    size: 13
                    weight: 500
                    ellipsis: true
                }
                KLabel {
                    id: status

                    objectName: card.objectName + "-status"
                    anchors.verticalCenter: parent.verticalCenter
                    text: clip.audio.status
                    size: 11.5
                    font.family: Theme.monoFont
                    colour: clip.audio.failed ? Theme.danger : Theme.text_muted
                }
            }
            Item {
                id: track

                objectName: card.objectName + "-track"
                width: parent.width
                height: 12
                Accessible.role: Accessible.Slider
                Accessible.name: clip.audio.status
                // Only the playing clip can be moved, so only its track takes the keyboard.
                activeFocusOnTab: clip.audio.current
                Keys.onPressed: event => {
                    if (event.key !== Qt.Key_Left && event.key !== Qt.Key_Right && event.key !== Qt.Key_Home)
                        return;
                    event.accepted = true;
                    clip.router.audioSeekRequested(clip.itemId, track.keyed(event.key));
                }

                // Five seconds a press where the length is known, else a twentieth of the clip.
                function keyed(key: int): real {
                    if (key === Qt.Key_Home)
                        return 0;
                    const step = clip.audio.durationMs > 0 ? 5000 / clip.audio.durationMs : 0.05;
                    const to = clip.audio.progress + (key === Qt.Key_Left ? -step : step);
                    return Math.min(1, Math.max(0, to));
                }

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    height: 4
                    radius: 2
                    color: Theme.control
                }
                // The track only takes the keyboard by Tab, so its focus is the Tab ring's.
                FocusRing {
                    shown: track.activeFocus
                    anchors.margins: -3
                    radius: 9
                }
                Rectangle {
                    objectName: card.objectName + "-fill"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width * clip.audio.progress
                    height: 4
                    radius: 2
                    color: Theme.accent
                }
                Rectangle {
                    objectName: card.objectName + "-knob"
                    visible: clip.audio.current
                    anchors.verticalCenter: parent.verticalCenter
                    x: parent.width * clip.audio.progress - 5
                    width: 10
                    height: 10
                    radius: 5
                    color: Theme.accent
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onPressed: mouse => {
                        if (track.width > 0)
                            clip.router.audioSeekRequested(clip.itemId, mouse.x / track.width);
                    }
                }
            }
        }
        T.AbstractButton {
            id: save

            objectName: card.objectName + "-save"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: 26
            height: 26
            Accessible.role: Accessible.Button
            Accessible.name: "Сохранить"
            onClicked: clip.router.fileSaveRequested(clip.itemId)
            background: Rectangle {
                radius: 7
                color: save.hovered ? Theme.hover : "transparent"
                FocusRing {
                    shown: save.visualFocus
                }
            }
            contentItem: Item {
                Icon {
                    anchors.centerIn: parent
                    name: "download"
                    size: 14
                    stroke: 1.5
                    colour: Theme.text_muted
                }
            }

            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }
        }
    }
    KLabel {
        width: clip.width
        visible: text !== ""
        text: clip.audio.caption
        wrapMode: Text.Wrap
    }
}
