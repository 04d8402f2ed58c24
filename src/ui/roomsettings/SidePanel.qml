import QtQuick
import Kivo.Ui
import Kivo.Ui.Room
import Kivo.Ui.RoomSettings

// The open room's side column: the room information panel, or the attachments panel in its place.
Rectangle {
    id: panel
    required property RoomViewController view

    objectName: "side-panel"
    color: Theme.panel
    RoomInfoController {
        id: infoController
        room: panel.view
    }
    Rectangle {
        width: 1
        height: parent.height
        color: Theme.divider
    }
    Loader {
        anchors.fill: parent
        anchors.leftMargin: 1
        active: infoController.attachments === null
        sourceComponent: RoomInfoPanel {
            info: infoController  // qmllint disable unqualified
            view: panel.view  // qmllint disable unqualified
        }
    }
    Loader {
        anchors.fill: parent
        anchors.leftMargin: 1
        active: infoController.attachments !== null
        sourceComponent: AttachmentsView {
            info: infoController  // qmllint disable unqualified
            panel: infoController.attachments  // qmllint disable unqualified
        }
    }
}
