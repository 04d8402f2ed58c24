import QtQuick
import Kivo.Ui

Rectangle {
    id: chip
    property string label
    property bool active: false
    default property alias content: row.data
    signal clicked

    height: 26
    width: row.implicitWidth + 20
    radius: Theme.dark ? 8 : 14
    color: active ? Theme.text : Theme.control

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        KLabel {
            text: chip.label
            size: 12
            weight: 500
            colour: chip.active ? Theme.bg : Theme.text_secondary
        }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: chip.clicked()
    }
}
