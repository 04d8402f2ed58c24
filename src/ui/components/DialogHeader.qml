import QtQuick
import Kivo.Ui

// Title (and subtitle) of a dialog, with an optional round back button before the title.
Column {
    id: header
    property string title
    property string subtitle
    property bool backButton: false
    signal back

    spacing: backButton ? 20 : 6

    Row {
        spacing: 10
        Rectangle {
            objectName: "dialog-back"
            visible: header.backButton
            width: 30
            height: 30
            radius: 15
            color: Theme.control
            Icon {
                anchors.centerIn: parent
                name: "chevron-left"
                size: 14
                stroke: 1.8
                colour: Theme.text
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: header.back()
            }
        }
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            text: header.title
            size: header.backButton ? 20 : 22
            weight: 700
        }
    }
    KLabel {
        visible: header.subtitle !== ""
        width: parent.width
        text: header.subtitle
        size: 13.5
        colour: Theme.text_secondary
        lineHeight: 20
        lineHeightMode: Text.FixedHeight
        wrapMode: Text.Wrap
    }
}
