import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// One room of the sidebar: avatar, name with its marks and date, preview or invitation text, badge.
// The list holds the keyboard (arrows and Enter), so a row is not a Tab stop of its own.
KButton {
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
    // The list's current row while the list has the keyboard.
    property bool current: false
    // A row of the search panel: opening it also ends the search.
    property bool fromSearch: false
    readonly property color baseColour: selected ? Theme.text_subtle : Theme.text_muted
    readonly property color subtitleColour: selected ? Theme.text_subtle : attention ? Theme.text_secondary : Theme.text_muted

    objectName: "room-" + roomId
    height: 62
    text: name
    focusPolicy: Qt.NoFocus
    onClicked: fromSearch ? view.open_room_hit(roomId) : view.open_room(roomId)

    background: Rectangle {
        radius: Theme.radiusRow
        color: row.selected ? Theme.selected : row.menuOpen || row.hovered || row.current ? Theme.hover : "transparent"
        FocusRing {
            shown: row.current
        }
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
            NameLabel {
                id: nameLabel
                objectName: "room-" + row.roomId + "-name"
                anchors {
                    left: parent.left
                    right: marks.left
                    rightMargin: 6
                }
                name: row.name
                size: Theme.fontText
                weight: 500
                ellipsis: true
                colour: row.selected ? Theme.text_strong : Theme.text
            }
            Row {
                id: marks
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                Icon {
                    objectName: "room-" + row.roomId + "-pin"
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
                    objectName: "room-" + row.roomId + "-time"
                    text: row.time
                    size: Theme.fontCaption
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
                    objectName: "room-" + row.roomId + "-subtitle"
                    width: parent.width - (row.latestCall && !row.invite ? 16 : 0)
                    text: row.subtitle
                    size: Theme.fontLabel
                    ellipsis: true
                    colour: row.subtitleColour
                }
            }
            CounterBadge {
                id: badge
                objectName: "room-" + row.roomId + "-badge"
                visible: row.hasBadge
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: row.badgeText
                highlighted: row.badgeEmphasis
            }
        }
    }

    // From the keyboard the menu opens beside the row's name.
    function openMenu() {
        const at = mapToItem(null, 60, height / 2);
        view.open_room_menu(roomId, at.x, at.y);
    }

    // The right button opens the room's menu at the pointer, on the press.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onPressed: mouse => {
            const at = mapToItem(null, mouse.x, mouse.y);
            row.view.open_room_menu(row.roomId, at.x, at.y);
        }
    }
}
