import QtQuick
import Kivo.Ui

// A button of the sign-in view. Clicks always reach the controller, which ignores them by its own
// flags; a disabled button only looks disabled.
KButton {
    id: root
    property string label
    property bool quiet: false
    property real textSize: Theme.fontText
    property bool enabled_: true
    property real radius: 10

    text: label
    implicitWidth: caption.implicitWidth + 28
    opacity: enabled_ && hovered ? 0.92 : 1.0

    KLabel {
        id: caption
        anchors.centerIn: parent
        text: root.label
        size: root.textSize
        weight: 600
        colour: !root.enabled_ ? Theme.text_muted : root.quiet ? Theme.text : Theme.on_accent
    }

    background: Rectangle {
        radius: root.radius
        color: root.enabled_ && !root.quiet ? Theme.accent : Theme.control
        FocusRing {
            shown: root.visualFocus
        }
    }
}
