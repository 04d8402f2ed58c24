import QtQuick
import Kivo.Ui

// One person of the invite list: the avatar, the name over the Matrix ID, the mark, and the check
// box; a member of the room is drawn faded, without a box. Names stay plain text.
KButton {
    id: row
    required property string userId
    required property string name
    required property string avatar
    required property string mark
    required property bool isMember
    required property bool chosen

    text: name
    implicitHeight: 54
    opacity: isMember ? 0.55 : 1
    pointer: !isMember
    hoverEnabled: !isMember
    Accessible.role: isMember ? Accessible.StaticText : Accessible.CheckBox
    Accessible.checked: chosen
    background: Rectangle {
        radius: 10
        color: row.hovered ? Theme.hover : "transparent"
        FocusRing {
            shown: row.visualFocus
        }
    }
    // Drawn as children, not the deferred content item: the parts refer to each other by id.
    Item {
        anchors.fill: parent
        Avatar {
            id: picture
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            size: 36
            fontSize: 13
            name: row.name
            identity: row.userId
            image: row.avatar
        }
        Column {
            anchors {
                left: picture.right
                leftMargin: 12
                right: ending.left
                rightMargin: 12
                verticalCenter: parent.verticalCenter
            }
            spacing: 2
            KLabel {
                width: parent.width
                text: row.name
                size: 13.5
                weight: 500
                ellipsis: true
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
        Row {
            id: ending
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                visible: row.mark !== ""
                text: row.mark
                size: 12
                colour: Theme.text_muted
            }
            Rectangle {
                objectName: "invite-check"
                visible: !row.isMember
                width: 20
                height: 20
                radius: 6
                color: row.chosen ? Theme.accent : "transparent"
                border.width: row.chosen ? 0 : 1.5
                border.color: Theme.input_border
                Icon {
                    anchors.centerIn: parent
                    visible: row.chosen
                    name: "check"
                    size: 11
                    stroke: 2
                    colour: Theme.on_accent
                }
            }
        }
    }
}
