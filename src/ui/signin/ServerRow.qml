import QtQuick
import Kivo.Ui

// One row of the server list; the choice mark shows the selected server.
KButton {
    id: root
    property string host
    property string description
    property bool selected: false
    property bool first: false
    property bool last: false

    objectName: "server-" + host
    text: host
    implicitHeight: line.implicitHeight + 24
    Accessible.description: description

    // The hover shade follows the list's rounded corners (a rectangle's clip is square): rounded
    // as the inner corner of the list's border, squared again on the side that meets another row.
    Rectangle {
        anchors.fill: parent
        visible: root.hovered || root.visualFocus
        radius: root.first || root.last ? 11 : 0
        color: Theme.hover
    }
    Rectangle {
        visible: (root.hovered || root.visualFocus) && root.first !== root.last
        width: parent.width
        height: parent.height / 2
        y: root.first ? parent.height / 2 : 0
        color: Theme.hover
    }
    Rectangle {
        visible: !root.first
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
        }
        height: 1
        color: Theme.border
    }
    Row {
        id: line
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: root.width - 28
        spacing: 12

        Rectangle {
            objectName: "choice-mark"
            width: 16
            height: 16
            radius: 8
            anchors.verticalCenter: parent.verticalCenter
            color: "transparent"
            border.width: root.selected ? 5 : 1.5
            border.color: root.selected ? Theme.accent : Theme.input_border
        }
        Column {
            width: line.width - 28
            spacing: 2
            KLabel {
                width: parent.width
                text: root.host
                size: Theme.fontBody
                weight: 500
                font.family: Theme.monoFont
                ellipsis: true
            }
            KLabel {
                width: parent.width
                text: root.description
                size: Theme.fontSmall
                colour: Theme.text_muted
                ellipsis: true
            }
        }
    }
}
