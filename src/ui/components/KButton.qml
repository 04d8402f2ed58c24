import QtQuick
import QtQuick.Templates as T

// The base of every pressable element: Tab and a click give it the keyboard focus, Space and
// Enter press it, it knows hover and pressed, shows the pointer cursor and is an accessible
// button. Elements that show no text set `text` or `Accessible.name` to say what they do.
T.AbstractButton {
    id: control
    // The hand cursor over it; window caption buttons keep the arrow, as the system's do.
    property bool pointer: true

    focusPolicy: Qt.StrongFocus
    hoverEnabled: enabled
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: control.clicked()
    Keys.onReturnPressed: control.clicked()
    Keys.onEnterPressed: control.clicked()

    HoverHandler {
        enabled: control.enabled
        cursorShape: control.pointer ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
