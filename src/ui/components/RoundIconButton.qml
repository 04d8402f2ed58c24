import QtQuick
import Kivo.Ui

// 32 x 32 icon button; active: `text` background with a `bg` icon.
Rectangle {
    id: button
    property string icon
    property real iconSize: 16
    property bool active: false
    signal clicked

    width: 32
    height: 32
    radius: 9
    color: active ? Theme.text : Theme.control

    Icon {
        anchors.centerIn: parent
        name: button.icon
        size: button.iconSize
        stroke: 1.5
        colour: button.active ? Theme.bg : Theme.text_secondary
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
