import QtQuick
import Kivo.Ui

// One tile of the welcome block.
Rectangle {
    id: tile
    property string title
    property string subtitle
    signal clicked

    implicitHeight: column.implicitHeight + 36
    radius: 14
    border.color: Theme.border
    color: area.containsMouse ? Theme.hover : "transparent"

    Column {
        id: column
        anchors {
            fill: parent
            margins: 18
        }
        spacing: 6
        KLabel {
            text: tile.title
            size: 14.5
            weight: 600
        }
        KLabel {
            width: parent.width
            text: tile.subtitle
            size: 12.5
            wrapMode: Text.WordWrap
            lineHeightMode: Text.FixedHeight
            lineHeight: 17
            colour: Theme.text_muted
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.clicked()
    }
}
