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
    property color iconColour: button.accent ? Theme.on_accent : button.active ? Theme.text : Theme.text_secondary

    implicitWidth: 32
    implicitHeight: 32
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: button.label
    hoverEnabled: true

    background: Rectangle {
        radius: button.round ? height / 2 : Theme.radiusButton
        // Active: the highlighted background under the label or icon in the primary text colour.
        color: button.accent ? Theme.accent : button.active ? Theme.selected : button.hovered ? Theme.hover : Theme.control
        FocusRing {
            shown: button.visualFocus
        }
    }
    // Sized by what it shows, so that a row of label buttons lays them out side by side.
    TextMetrics {
        id: caption
        text: button.label
        font.family: Theme.uiFont
        font.pointSize: Theme.fontBody * 0.75
        font.weight: 600
    }
    contentItem: Item {
        implicitWidth: button.iconName !== "" ? button.iconSize : caption.advanceWidth
        implicitHeight: button.iconName !== "" ? button.iconSize : caption.height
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
