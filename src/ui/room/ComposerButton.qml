import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// A pressable icon or label button of the room screen: focus, Space/Enter, hover and pressed come
// from the template.
T.AbstractButton {
    id: button

    property string iconName
    property real iconSize: 16
    property real stroke: 1.5
    property string label
    property bool active: false
    property bool accent: false
    property bool round: false
    property color iconColour: button.accent ? Theme.on_accent : button.active ? Theme.bg : Theme.text_secondary

    implicitWidth: 32
    implicitHeight: 32
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: button.label
    hoverEnabled: true

    background: Rectangle {
        radius: button.round ? height / 2 : Theme.radiusButton
        color: button.accent ? Theme.accent : button.active ? Theme.text : button.hovered ? Theme.hover : Theme.control
        FocusRing {
            shown: button.visualFocus
        }
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            visible: button.iconName !== ""
            name: button.iconName
            size: button.iconSize
            stroke: button.stroke
            colour: button.iconColour
        }
        KLabel {
            anchors.centerIn: parent
            visible: button.iconName === ""
            text: button.label
            size: Theme.fontBody
            weight: 600
            colour: button.active ? Theme.text : Theme.text_muted
        }
    }
}
