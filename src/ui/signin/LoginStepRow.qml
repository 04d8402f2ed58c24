import QtQuick
import Kivo.Ui

// One numbered step of the brand column.
Rectangle {
    id: root
    property int number
    property string title
    property string detail
    property bool active: false

    implicitHeight: content.implicitHeight + 20
    radius: 12
    color: active ? Theme.selected : "transparent"

    Row {
        id: content
        x: 10
        y: 10
        width: root.width - 20
        spacing: 12

        Rectangle {
            width: 28
            height: 28
            radius: 14
            anchors.verticalCenter: parent.verticalCenter
            color: root.active ? Theme.accent : Theme.control
            KLabel {
                anchors.centerIn: parent
                text: String(root.number)
                size: 12
                weight: 600
                colour: root.active ? Theme.on_accent : Theme.text_muted
            }
        }
        Column {
            width: content.width - 40
            spacing: 2
            anchors.verticalCenter: parent.verticalCenter
            KLabel {
                width: parent.width
                text: root.title
                size: 13.5
                weight: 500
                colour: root.active ? Theme.text : Theme.text_secondary
                ellipsis: true
            }
            KLabel {
                width: parent.width
                text: root.detail
                size: 12
                colour: Theme.text_muted
                ellipsis: true
            }
        }
    }
}
