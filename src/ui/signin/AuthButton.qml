import QtQuick
import Kivo.Ui

// A button of the sign-in view. Clicks always reach the controller, which ignores them by its own
// flags; a disabled button only looks disabled.
Rectangle {
    id: root
    property string label
    property bool quiet: false
    property real textSize: 13.5
    property bool enabled_: true
    signal clicked

    implicitWidth: caption.implicitWidth + 28
    radius: 10
    color: enabled_ && !quiet ? Theme.accent : Theme.control
    opacity: enabled_ && mouse.containsMouse ? 0.92 : 1.0
    Accessible.role: Accessible.Button
    Accessible.name: label

    KLabel {
        id: caption
        anchors.centerIn: parent
        text: root.label
        size: root.textSize
        weight: 600
        colour: !root.enabled_ ? Theme.text_muted : root.quiet ? Theme.text : Theme.on_accent
    }
    MouseArea {
        id: mouse
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: root.enabled_ ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.clicked()
    }
}
