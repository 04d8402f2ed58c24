import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// One room of the sidebar: avatar, name with its marks and date, preview or invitation text, badge.
Item {
    id: row
    required property MainViewController view
    required property int index
    required property string roomId
    required property string name
    required property string subtitle
    required property string time
    required property string avatar
    required property string identity
    required property bool direct
    required property bool favourite
    required property bool activeCall
    required property bool latestCall
    required property bool invite
    required property bool attention
    required property string badgeText
    required property bool badgeEmphasis

    readonly property bool selected: view.selectedRoom === roomId
    readonly property bool menuOpen: view.roomMenuRoom === roomId
    readonly property bool hasBadge: badgeText !== ""
    readonly property color baseColour: selected ? Theme.text_muted : Theme.text_muted
    readonly property color subtitleColour: selected ? Theme.text_muted : attention ? Theme.text_secondary : Theme.text_muted

    objectName: "room-" + index
    height: 62

    Rectangle {
        anchors.fill: parent
        radius: Theme.dark ? 10 : 12
        color: row.selected ? Theme.selected : row.menuOpen || area.containsMouse ? Theme.hover : "transparent"
    }

    Avatar {
        id: picture
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        name: row.name
        identity: row.identity
        size: 42
        fontSize: 15
        square: !row.direct
        image: row.avatar
    }

    Column {
        anchors {
            left: picture.right
            leftMargin: 12
            right: parent.right
            rightMargin: 10
            verticalCenter: parent.verticalCenter
        }
        spacing: 3

        Item {
            width: parent.width
            height: nameLabel.implicitHeight
            KLabel {
                id: nameLabel
                objectName: "room-" + row.index + "-name"
                anchors {
                    left: parent.left
                    right: marks.left
                    rightMargin: 6
                }
                text: row.name
                size: 13.5
                weight: 500
                ellipsis: true
                colour: Theme.text
            }
            Row {
                id: marks
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Icon {
                    objectName: "room-" + row.index + "-pin"
                    visible: row.favourite
                    anchors.verticalCenter: parent.verticalCenter
                    name: "pin"
                    size: 11
                    stroke: 1.3
                    colour: Theme.text_muted
                }
                Icon {
                    visible: row.activeCall
                    anchors.verticalCenter: parent.verticalCenter
                    name: "phone"
                    size: 12
                    stroke: 1.5
                    colour: Theme.green
                }
                KLabel {
                    objectName: "room-" + row.index + "-time"
                    text: row.time
                    size: 11
                    colour: row.baseColour
                }
            }
        }

        Item {
            visible: row.view.showPreview || row.hasBadge
            width: parent.width
            height: 20
            Row {
                anchors {
                    left: parent.left
                    right: parent.right
                    rightMargin: row.hasBadge ? badge.width + 6 : 0
                    verticalCenter: parent.verticalCenter
                }
                spacing: 4
                visible: row.view.showPreview
                Icon {
                    visible: !row.invite && row.latestCall
                    anchors.verticalCenter: parent.verticalCenter
                    name: "phone"
                    size: 12
                    stroke: 1.4
                    colour: row.subtitleColour
                }
                KLabel {
                    objectName: "room-" + row.index + "-subtitle"
                    width: parent.width - (row.latestCall && !row.invite ? 16 : 0)
                    text: row.subtitle
                    size: 12.5
                    ellipsis: true
                    colour: row.subtitleColour
                }
            }
            CounterBadge {
                id: badge
                objectName: "room-" + row.index + "-badge"
                visible: row.hasBadge
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: row.badgeText
                highlighted: row.badgeEmphasis
            }
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.PointingHandCursor
        onPressed: mouse => {
            if (mouse.button === Qt.RightButton) {
                const at = mapToItem(null, mouse.x, mouse.y);
                row.view.open_room_menu(row.roomId, at.x, at.y);
            }
        }
        onClicked: mouse => {
            if (mouse.button === Qt.LeftButton)
                row.view.open_room(row.roomId);
        }
    }
}
