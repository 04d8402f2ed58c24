import QtQuick
import Kivo.Ui

// The surface of the program's own popups and menus: `popover` with a hairline border and a soft
// shadow of `shadow` below it (offset (0, 6), blur 16).
Item {
    id: surface
    property real radius: 10
    default property alias content: body.data

    // Qt 6.4 has no blur for items: the shadow is a stack of ever wider translucent copies of the
    // shape, which fades out over the blur distance like a blurred edge.
    Repeater {
        model: 8
        Rectangle {
            required property int index
            readonly property real spread: (index + 0.5) * 16 / 8 - 8
            x: -spread
            y: 6 - spread
            // Qt 6.4's qmllint does not know that a delegate declared here sees this file's ids.
            // qmllint disable unqualified
            width: surface.width + 2 * spread
            height: surface.height + 2 * spread
            radius: Math.max(0, surface.radius + spread)
            // qmllint enable unqualified
            color: Qt.rgba(Theme.shadow.r, Theme.shadow.g, Theme.shadow.b, Theme.shadow.a / 8)
            visible: width > 0 && height > 0
        }
    }
    Rectangle {
        id: body
        anchors.fill: parent
        radius: surface.radius
        color: Theme.popover
        border.width: 0.5
        border.color: Theme.popover_border
    }
}
