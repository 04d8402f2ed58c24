import QtQuick
import Kivo.Ui

// The surface of the program's own popups and menus.
Item {
    id: surface
    property real radius: 10
    default property alias content: body.data

    Rectangle {  // shadow, offset (0, 6)
        x: 0; y: 6
        width: surface.width; height: surface.height
        radius: surface.radius
        color: Theme.shadow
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
