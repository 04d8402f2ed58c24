import QtQuick
import Kivo.Ui
import Kivo.Ui.Room

// The members offered for the "@" word at the cursor, above the composer box. The composer's keys
// move the highlight; a click or Enter inserts the member.
PopoverSurface {
    id: popup

    required property ComposerController composer

    radius: 12
    implicitHeight: header.height + list.height + 12

    Item {
        id: header
        x: 6
        y: 6
        width: popup.width - 12
        height: 26
        KLabel {
            x: 10
            y: 4
            text: "Участники · ↑↓ выбрать, Enter вставить"
            size: 11
            weight: 600
            colour: Theme.text_muted
        }
    }
    ListView {
        id: list
        objectName: "mention-list"
        x: 6
        y: header.y + header.height
        width: popup.width - 12
        height: Math.min(41 * count, 225.5)
        spacing: 1
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: popup.composer.mentions
        delegate: MouseArea {
            id: row
            required property int index
            required property string userId
            required property string name
            required property string avatarSource
            required property bool selected
            objectName: "mention" + index
            width: ListView.view.width
            height: 40
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            Accessible.role: Accessible.ListItem
            Accessible.name: row.name
            // Qt 6.4's qmllint does not know that a delegate declared here sees this file's ids.
            // qmllint disable unqualified
            onContainsMouseChanged: if (containsMouse)
                popup.composer.hover_mention(row.index)
            onClicked: popup.composer.insert_mention(row.index)
            // qmllint enable unqualified
            Rectangle {
                anchors.fill: parent
                radius: 8
                color: row.selected ? Theme.hover : "transparent"
            }
            Row {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Avatar {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 26
                    fontSize: 10.5
                    name: row.name
                    identity: row.userId
                    image: row.avatarSource
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    width: row.width - 56
                    NameLabel {
                        width: parent.width
                        ellipsis: true
                        name: row.name
                        size: 13
                        weight: 500
                        colour: Theme.text
                    }
                    KLabel {
                        width: parent.width
                        text: row.userId
                        size: 11.5
                        colour: Theme.text_muted
                        font.family: Theme.monoFont
                        ellipsis: true
                    }
                }
            }
        }
    }
}
