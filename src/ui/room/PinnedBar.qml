import QtQuick
import QtQuick.Templates as T
import Kivo.Ui
import Kivo.Ui.Room

// The pinned-message bar: which pinned message is shown, its text, the position among them.
T.AbstractButton {
    id: bar

    required property RoomPins pins

    objectName: "pinned"
    height: 48
    hoverEnabled: true
    Accessible.role: Accessible.Button
    Accessible.name: bar.pins.title
    onClicked: bar.pins.step_pinned_bar()

    background: Rectangle {
        color: bar.hovered ? Theme.hover : Theme.bg
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.divider
        }
    }
    // Drawn as a child rather than as contentItem: its parts refer to each other by id.
    Item {
        anchors.fill: parent
        Column {
            id: indicator
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            width: 2.5
            height: 32
            spacing: 2
            Repeater {
                model: bar.pins.segments
                delegate: Rectangle {
                    required property int index
                    width: 2.5
                    height: (32 - 2 * (bar.pins.segments - 1)) / bar.pins.segments // qmllint disable unqualified
                    radius: 1.25
                    color: index === bar.pins.activeSegment ? Theme.accent : Theme.divider // qmllint disable unqualified
                }
            }
        }
        Column {
            anchors.left: indicator.right
            anchors.leftMargin: 10
            anchors.right: pin.left
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            KLabel {
                objectName: "pinned-title"
                text: bar.pins.title
                size: Theme.fontSmall
                weight: 600
                colour: Theme.accent_strong
            }
            Row {
                width: parent.width
                spacing: 0
                KLabel {
                    id: sender
                    visible: text !== ""
                    text: bar.pins.sender === "" ? "" : Kit.outside(bar.pins.sender) + ": "
                    size: Theme.fontLabel
                    weight: 600
                }
                KLabel {
                    objectName: "pinned-text"
                    width: parent.width - (sender.visible ? sender.width : 0)
                    text: bar.pins.text
                    size: Theme.fontLabel
                    colour: Theme.text_secondary
                    ellipsis: true
                }
            }
        }
        Icon {
            id: pin
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            name: "pin"
            size: 14
            colour: Theme.text_muted
        }
    }
}
