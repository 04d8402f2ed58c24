import QtQuick
import Kivo.Ui

// 32 x 32 icon button; active: `text` background with a `bg` icon. `text` names it for the
// accessibility tree, as it shows no text.
KButton {
    id: button
    property string iconName
    property real iconSize: 16
    property bool active: false

    implicitWidth: Theme.buttonSize
    implicitHeight: Theme.buttonSize

    Icon {
        anchors.centerIn: parent
        name: button.iconName
        size: button.iconSize
        stroke: 1.5
        colour: button.active ? Theme.bg : Theme.text_secondary
    }

    background: Rectangle {
        radius: Theme.radiusButton
        color: button.active ? Theme.text : Theme.control
        FocusRing {
            shown: button.visualFocus
        }
    }
}
