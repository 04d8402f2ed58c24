import QtQuick
import Kivo.Ui

// A settings row: title and hint on the left, a switch on the right.
Item {
    id: row
    property string title
    property string hint
    property bool on: false
    property bool divider: false
    signal clicked

    implicitHeight: texts.implicitHeight + 24

    Rectangle {
        visible: row.divider
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
        }
        height: 1
        color: Theme.border
    }
    Column {
        id: texts
        anchors {
            left: parent.left
            leftMargin: 14
            right: toggle.left
            rightMargin: 14
            verticalCenter: parent.verticalCenter
        }
        spacing: 2
        KLabel {
            width: parent.width
            text: row.title
            size: 13.5
            weight: 500
            wrapMode: Text.Wrap
        }
        KLabel {
            width: parent.width
            text: row.hint
            size: 12
            colour: Theme.text_muted
            wrapMode: Text.Wrap
            visible: text !== ""
        }
    }
    ToggleSwitch {
        id: toggle
        anchors {
            right: parent.right
            rightMargin: 14
            verticalCenter: parent.verticalCenter
        }
        on: row.on
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: row.clicked()
    }
}
