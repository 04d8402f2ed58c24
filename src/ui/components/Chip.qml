import QtQuick
import Kivo.Ui

// A tab-like chip: label and optional extra content (a count) on one line.
KButton {
    id: chip
    property string label
    property bool active: false
    default property alias content: row.data

    text: label
    height: Theme.chipHeight
    width: row.implicitWidth + 20

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            text: chip.label
            size: Theme.fontSmall
            weight: 500
            colour: chip.active ? Theme.bg : Theme.text_secondary
        }
    }

    background: Rectangle {
        radius: Theme.radiusChip
        color: chip.active ? Theme.text : Theme.control
        FocusRing {
            shown: chip.visualFocus
        }
    }
}
