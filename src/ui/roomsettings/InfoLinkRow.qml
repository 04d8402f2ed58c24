import QtQuick
import Kivo.Ui

// One row of the information panel's links: the icon tile, the label, an optional value, the chevron.
KButton {
    id: row
    property string iconName
    property string label
    property string value

    text: label
    implicitHeight: 44
    background: Rectangle {
        radius: 10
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
            width: 32
            height: 32
            radius: 8
            color: Theme.tint_07
            Icon {
                anchors.centerIn: parent
                name: row.iconName
                size: 14
                colour: Theme.text_secondary
            }
        }
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 32 - 11 - valueLabel.width - 30
            text: row.label
            size: 13.5
            weight: 500
        }
        KLabel {
            id: valueLabel
            anchors.verticalCenter: parent.verticalCenter
            text: row.value
            size: 12
            colour: Theme.text_muted
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: "chevron-right"
            size: 11
            stroke: 1.8
            colour: Theme.text_muted
        }
    }
}
