import QtQuick
import Kivo.Ui

// A file or audio message of the attachments panel: the extension badge, the name and the details.
KButton {
    id: row
    property string fileName
    property string badge
    property string details

    text: fileName
    background: Rectangle {
        radius: 8
        color: row.hovered ? Theme.tint_05 : "transparent"
        FocusRing {
            shown: row.visualFocus
        }
    }
    Row {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 10
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36
            radius: 8
            color: Theme.tint_07
            KLabel {
                anchors.centerIn: parent
                text: row.badge
                size: 10
                weight: 600
                font.family: Theme.monoFont
                colour: Theme.text_secondary
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 46
            spacing: 2
            NameLabel {
                width: parent.width
                name: row.fileName
                size: 13
                weight: 500
                ellipsis: true
            }
            KLabel {
                width: parent.width
                text: row.details
                size: 11.5
                colour: Theme.text_muted
                ellipsis: true
            }
        }
    }
}
