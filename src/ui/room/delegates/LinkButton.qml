import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// A text link that can be pressed, focused and activated with the keyboard.
T.AbstractButton {
    id: link

    property color colour: Theme.accent
    property real size: 12

    implicitWidth: implicitContentWidth
    implicitHeight: implicitContentHeight
    opacity: hovered ? 0.75 : 1
    Accessible.role: Accessible.Link
    Accessible.name: text
    contentItem: KLabel {
        text: link.text
        size: link.size
        weight: 600
        colour: link.colour
    }
}
