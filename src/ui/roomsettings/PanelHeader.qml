import QtQuick
import Kivo.Ui

// The 68 px header of a side panel: an optional back button, the title and the round close button.
Rectangle {
    id: header
    property string title
    property string closeName
    property bool back: false
    signal closeClicked
    signal backClicked

    height: 68
    color: "transparent"
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.divider
    }
    Row {
        anchors.fill: parent
        anchors.leftMargin: header.back ? 10 : 18
        // The column ends at the window's right edge, under the window's own buttons.
        anchors.rightMargin: 158
        spacing: 8
        KButton {
            objectName: "panel-back"
            visible: header.back
            anchors.verticalCenter: parent.verticalCenter
            width: 26
            height: 26
            text: "Назад"
            onClicked: header.backClicked()
            Icon {
                anchors.centerIn: parent
                name: "chevron-left"
                size: 11
                stroke: 1.8
                colour: Theme.text_muted
            }
        }
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 26 - (header.back ? 34 : 0) - 8
            text: header.title
            size: 14
            weight: 600
        }
        KButton {
            id: closeButton
            objectName: header.closeName
            anchors.verticalCenter: parent.verticalCenter
            width: 26
            height: 26
            text: "Закрыть"
            onClicked: header.closeClicked()
            background: Rectangle {
                radius: 13
                color: closeButton.hovered ? Theme.tint_05 : "transparent"
                FocusRing {
                    shown: closeButton.visualFocus
                }
            }
            Icon {
                anchors.centerIn: parent
                name: "xmark"
                size: 9.5
                stroke: 1.8
                colour: Theme.text_muted
            }
        }
    }
}
