import QtQuick
import Kivo.Ui

// A centred label between two hair lines: day separators and the unread marker.
Item {
    id: divider

    property string label
    property color lineColour: Theme.border
    property color textColour: Theme.text_muted
    property real topPadding: 18
    property real bottomPadding: 10

    width: ListView.view ? ListView.view.width : 0
    implicitHeight: topPadding + text.implicitHeight + bottomPadding

    Rectangle {
        anchors.left: parent.left
        anchors.leftMargin: Theme.timelineGutter
        anchors.right: text.left
        anchors.rightMargin: Theme.timelineGap
        anchors.verticalCenter: text.verticalCenter
        height: 1
        color: divider.lineColour
    }
    KLabel {
        id: text

        anchors.horizontalCenter: parent.horizontalCenter
        y: divider.topPadding
        text: divider.label
        size: 11
        weight: 600
        colour: divider.textColour
    }
    Rectangle {
        anchors.left: text.right
        anchors.leftMargin: Theme.timelineGap
        anchors.right: parent.right
        anchors.rightMargin: Theme.timelineGutter
        anchors.verticalCenter: text.verticalCenter
        height: 1
        color: divider.lineColour
    }
}
