import QtQuick
import Kivo.Ui

// One of the picker's two top tabs.
KButton {
    id: tab
    property string label
    property bool active: false

    text: label
    height: 34
    background: Rectangle {
        color: tab.active ? Theme.selected : "transparent"
        FocusRing {
            shown: tab.visualFocus
        }
    }
    KLabel {
        anchors.centerIn: parent
        text: tab.label
        size: 12.5
        weight: tab.active ? 600 : 500
        colour: tab.active ? Theme.text : Theme.text_secondary
    }
}
