import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// The round way back to the newest messages while the list is scrolled up, with the room's
// unread count above it.
T.AbstractButton {
    id: jump

    property string badge

    objectName: "jump"
    implicitWidth: 40
    implicitHeight: 40
    hoverEnabled: true
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: "К последним сообщениям"
    background: Item {
        // A shadow below the button: (0, 4), blur 8, in the palette's shadow colour.
        Repeater {
            model: 4

            Rectangle {
                required property int index
                readonly property real spread: (index + 0.5) * 8 / 4 - 4

                x: -spread
                y: 4 - spread
                width: jump.width + 2 * spread // qmllint disable unqualified
                height: jump.height + 2 * spread // qmllint disable unqualified
                radius: width / 2
                color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, Theme.shadow.a / 4)
            }
        }
        Rectangle {
            anchors.fill: parent
            radius: width / 2
            color: jump.hovered ? Theme.selected : Theme.popover
            border.width: 0.5
            border.color: Theme.border

            FocusRing {
                shown: jump.visualFocus
            }
        }
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            name: "chevron-down"
            size: 16
            stroke: 1.7
            colour: Theme.text_secondary
        }
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
    Rectangle {
        objectName: "jump-badge"
        visible: jump.badge !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        y: -8
        height: 18
        width: Math.max(18, count.implicitWidth + 10)
        radius: 9
        color: Theme.accent

        KLabel {
            id: count

            objectName: "jump-badge-text"
            anchors.centerIn: parent
            text: jump.badge
            size: 11
            weight: 600
            colour: Theme.on_accent
        }
    }
}
