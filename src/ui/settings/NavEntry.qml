import QtQuick
import Kivo.Ui

// One entry of the section list; the selected one is filled and its title bolder.
KButton {
    id: entry
    property bool selected: false

    implicitHeight: contentItem.implicitHeight + 16
    Accessible.checkable: true
    Accessible.checked: selected

    contentItem: KLabel {
        leftPadding: 10
        rightPadding: 10
        verticalAlignment: Text.AlignVCenter
        text: entry.text
        size: Theme.fontBody
        weight: entry.selected ? 600 : 500
        colour: entry.selected ? Theme.text : Theme.text_secondary
    }
    background: Rectangle {
        radius: 8
        color: entry.selected ? Theme.selected : entry.hovered ? Theme.hover : "transparent"
        FocusRing {
            shown: entry.visualFocus
        }
    }
}
