import QtQuick
import Kivo.Ui

// The accent ring around a control that has the keyboard focus from Tab (not from a click).
// Placed inside the control's background, which it surrounds.
Rectangle {
    required property bool shown
    readonly property Rectangle frame: parent as Rectangle

    anchors.fill: parent
    anchors.margins: -Theme.focusWidth
    radius: frame ? frame.radius + Theme.focusWidth : Theme.focusWidth
    color: "transparent"
    border.width: Theme.focusWidth
    border.color: Theme.accent
    visible: shown
}
