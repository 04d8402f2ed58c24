import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// One message hit of the global search: the room's avatar and name (or the sender's, for a room
// not in the list), the date, the sender in a group, and the excerpt.
KButton {
    id: hit
    required property MainViewController view
    required property int index
    required property string eventId
    required property string roomId
    required property string senderId
    required property string senderName
    required property string dateLabel
    required property string plainText
    required property var pieces
    required property bool selected
    // The panel's keyboard entry.
    property bool current: false

    readonly property var room: view.hit_room(roomId)

    objectName: "hit-" + index
    // The panel takes the keyboard and walks the rows with the arrows.
    focusPolicy: Qt.NoFocus
    text: room.found ? room.name : senderName
    height: Math.max(54, column.implicitHeight + 20)
    onClicked: view.open_message_hit(roomId, eventId)

    background: Rectangle {
        radius: Theme.dark ? 10 : 12
        color: hit.selected ? Theme.selected : hit.hovered || hit.current ? Theme.hover : "transparent"
        FocusRing {
            shown: hit.visualFocus || hit.current
        }
    }
    Avatar {
        x: 10
        y: 10
        name: hit.text
        identity: hit.room.found ? hit.roomId : hit.senderId
        size: 34
        fontSize: 12.5
        square: hit.room.found && !hit.room.direct
        image: hit.room.found ? hit.room.avatar : ""
    }
    Column {
        id: column
        x: 54
        y: 10
        width: hit.width - 64
        spacing: 3
        clip: true
        Item {
            width: parent.width
            height: title.implicitHeight
            KLabel {
                id: title
                width: parent.width - date.implicitWidth - 6
                text: hit.text
                size: 13
                weight: 500
                ellipsis: true
                colour: hit.selected ? Theme.text_strong : Theme.text
            }
            KLabel {
                id: date
                anchors.right: parent.right
                text: hit.dateLabel
                size: 11
                colour: hit.selected ? Theme.text_secondary : Theme.text_muted
            }
        }
        KLabel {
            visible: hit.room.found && !hit.room.direct
            width: parent.width
            text: hit.senderName
            size: 12
            weight: 500
            ellipsis: true
            colour: Kit.nameColor(hit.senderId, Theme.dark)
        }
        HighlightedSnippet {
            width: parent.width
            pieces: hit.pieces
            plainText: hit.plainText
            maxLines: 3
            backdrop: hit.selected ? Theme.selected : Theme.bg_sidebar
        }
    }
}
