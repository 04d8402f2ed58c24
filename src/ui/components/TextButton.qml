import QtQuick
import Kivo.Ui

// Primary, secondary or danger button; disabled ones are muted and take no hover or pointer.
KButton {
    id: button
    property string label
    property string variant: "primary"
    property real fontSize: Theme.fontSize
    property bool fullWidth: false

    text: label
    implicitHeight: 36
    implicitWidth: fullWidth && parent ? parent.width : caption.implicitWidth + 2 * Theme.padding
    opacity: enabled && hovered ? 0.92 : 1

    KLabel {
        id: caption
        anchors.centerIn: parent
        text: button.label
        size: button.fontSize
        weight: 600
        colour: !button.enabled ? Theme.text_muted : button.variant === "primary" ? Theme.on_accent : button.variant === "danger" ? Theme.danger : Theme.text
    }

    background: Rectangle {
        radius: Theme.radius
        color: button.enabled && button.variant === "primary" ? Theme.accent : Theme.control
        FocusRing {
            shown: button.visualFocus
        }
    }
}
