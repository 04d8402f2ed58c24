import QtQuick
import Kivo.Ui
import Kivo.Ui.RoomSettings

// "Вложения": the kind chips, then photos and videos as a grid of three, or files and audio as rows,
// newest first, with the footer the panel's state asks for.
Item {
    id: view
    required property RoomInfoController info
    required property AttachmentsPanelController panel
    readonly property bool media: panel.kind === AttachmentsPanelController.Media

    objectName: "room-attachments"
    PanelHeader {
        id: header
        width: parent.width
        back: true
        title: "Вложения"
        closeName: "panel-close"
        onBackClicked: view.info.close_attachments()
        onCloseClicked: view.info.close()
    }
    Row {
        id: chips
        anchors.top: header.bottom
        x: 14
        topPadding: 6
        bottomPadding: 10
        spacing: 6
        Repeater {
            model: [["Медиа", AttachmentsPanelController.Media], ["Файлы", AttachmentsPanelController.Files], ["Аудио", AttachmentsPanelController.Audio]]
            delegate: Chip {
                required property var modelData
                objectName: modelData[0]
                label: modelData[0]
                active: view.panel.kind === modelData[1] // qmllint disable unqualified
                onClicked: view.panel.set_kind(modelData[1]) // qmllint disable unqualified
            }
        }
    }
    KLabel {
        id: notice
        objectName: "attach-notice"
        anchors.top: chips.bottom
        x: 14
        width: parent.width - 28
        visible: text !== ""
        text: view.panel.notice
        size: 12
        colour: Theme.danger
        wrapMode: Text.Wrap
    }
    GridView {
        id: grid
        objectName: "attach-scroll"
        anchors.top: notice.visible ? notice.bottom : chips.bottom
        anchors.bottom: parent.bottom
        x: 10
        width: parent.width - 20
        clip: true
        cellWidth: view.media ? 94 : width
        cellHeight: view.media ? 94 : 50
        model: view.panel.entries
        delegate: Loader {
            id: cell
            required property int index
            required property string itemId
            required property bool isVideo
            required property string thumbnail
            required property string fileName
            required property string badge
            required property string details
            width: grid.cellWidth - (view.media ? 4 : 0) // qmllint disable unqualified
            height: grid.cellHeight - (view.media ? 4 : 0) // qmllint disable unqualified
            sourceComponent: view.media ? mediaCell : fileCell // qmllint disable unqualified
            Component {
                id: mediaCell
                KButton {
                    objectName: "media-cell-" + cell.index // qmllint disable unqualified
                    text: cell.isVideo ? "Видео" : "Фото" // qmllint disable unqualified
                    onClicked: view.panel.activate(cell.itemId) // qmllint disable unqualified
                    background: Rectangle {
                        radius: 8
                        color: Theme.bg_subtle
                        border.width: 1
                        border.color: Theme.divider
                    }
                    Image {
                        anchors.fill: parent
                        asynchronous: true
                        source: cell.thumbnail // qmllint disable unqualified
                        sourceSize.width: width * Screen.devicePixelRatio
                        sourceSize.height: height * Screen.devicePixelRatio
                        fillMode: Image.PreserveAspectCrop
                    }
                    Rectangle {
                        visible: cell.isVideo // qmllint disable unqualified
                        anchors.centerIn: parent
                        width: 30
                        height: 30
                        radius: 15
                        color: Qt.rgba(0, 0, 0, 0.549)
                        Icon {
                            anchors.centerIn: parent
                            name: "play"
                            size: 13
                            stroke: 0
                            colour: "#ffffff"
                        }
                    }
                }
            }
            Component {
                id: fileCell
                FileRow {
                    objectName: "file-cell-" + cell.index // qmllint disable unqualified
                    fileName: cell.fileName // qmllint disable unqualified
                    badge: cell.badge // qmllint disable unqualified
                    details: cell.details // qmllint disable unqualified
                    onClicked: view.panel.activate(cell.itemId) // qmllint disable unqualified
                }
            }
        }
        footer: AttachmentsFooter {
            width: grid.width // qmllint disable unqualified
            panel: view.panel // qmllint disable unqualified
        }
    }
}
