import QtQuick
import Kivo.Ui

// One row of the person list (or the join row): the avatar, the name over the Matrix ID, a mark at
// the end. Names come from other people and stay plain text.
KButton {
    id: row
    property string title
    property string subtitle
    property string initialsOf: title
    property string identity: subtitle
    property string image
    property string note
    property bool roomStyle: false

    text: title
    implicitHeight: 54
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
            id: avatar
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            size: 36
            fontSize: 13
            square: row.roomStyle
            name: row.initialsOf
            identity: row.identity
            image: row.image
        }
        Column {
            anchors {
                left: avatar.right
                leftMargin: 12
                right: mark.left
                rightMargin: mark.visible ? 12 : 0
                verticalCenter: parent.verticalCenter
            }
            spacing: 2
            KLabel {
                width: parent.width
                text: row.title
                size: 13.5
                weight: 500
                ellipsis: true
            }
            KLabel {
                width: parent.width
                text: row.subtitle
                size: 11.5
                colour: Theme.text_muted
                font.family: row.roomStyle ? Theme.uiFont : Theme.monoFont
                ellipsis: true
            }
        }
        KLabel {
            id: mark
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            visible: row.note !== ""
            width: visible ? implicitWidth : 0
            text: row.note
            size: 12
            colour: Theme.text_muted
        }
    }
}
