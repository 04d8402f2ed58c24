import QtQuick
import Kivo.Ui

// One row of a popup menu; a checked row shows a check mark and never the "more" arrow.
Rectangle {
    id: row
    property string label
    property string trailing
    property bool danger: false
    property bool checked: false
    property bool hasMore: false
    signal clicked

    implicitHeight: 33
    implicitWidth: 200
    radius: 7
    color: area.containsMouse ? Theme.hover : "transparent"

    KLabel {
        anchors {
            left: parent.left
            leftMargin: 10
            right: tail.left
            rightMargin: 8
            verticalCenter: parent.verticalCenter
        }
        text: row.label
        size: 13
        ellipsis: true
        colour: row.danger ? Theme.danger : Theme.text
    }
    Row {
        id: tail
        anchors {
            right: parent.right
            rightMargin: 10
            verticalCenter: parent.verticalCenter
        }
        spacing: 8
        Icon {
            visible: row.checked
            name: "check"
            size: 13
            stroke: 1.7
            colour: Theme.accent_strong
        }
        KLabel {
            visible: !row.checked && row.hasMore
            text: row.trailing
            size: 12
            colour: Theme.text_muted
        }
        KLabel {
            visible: !row.checked && row.hasMore
            text: "›"
            size: 14
            colour: Theme.text_muted
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
    }
}
