import QtQuick
import Kivo.Ui

// The ring around a control that has the keyboard focus from Tab (not from a click). Placed inside
// the control's background, which it surrounds with a gap of the page between them; on an accent
// fill it is drawn in the text colour, so that it never reads as part of the button. `inset` draws
// it just inside the background instead, for full-width rows whose outside may be clipped.
Rectangle {
    required property bool shown
    property bool inset: false
    readonly property Rectangle frame: parent as Rectangle
    readonly property real offset: inset ? 2 : -(Theme.focusWidth + 2)

    anchors.fill: parent
    anchors.margins: offset
    radius: frame && frame.radius > 0 ? Math.max(0, frame.radius - offset) : inset ? 6 : Theme.focusWidth + 2
    color: "transparent"
    border.width: Theme.focusWidth
    border.color: frame && Qt.colorEqual(frame.color, Theme.accent) ? Theme.text : Theme.accent
    visible: shown
}
