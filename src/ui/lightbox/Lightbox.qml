import QtQuick
import QtQuick.Dialogs
import Kivo.Ui
import Kivo.Ui.Lightbox

// The full-window image viewer; all state and arithmetic are in the Lightbox controller.
Rectangle {
    id: root
    objectName: "lightbox"
    required property LightboxController view

    anchors.fill: parent
    color: Qt.rgba(0, 0, 0, 0.75)
    focus: true

    onWidthChanged: root.view.set_viewport(width, height)
    onHeightChanged: root.view.set_viewport(width, height)
    Component.onCompleted: root.view.set_viewport(width, height)
    Keys.onPressed: event => {
        event.accepted = root.view.key(event.key);
    }

    MouseArea {
        anchors.fill: parent
        onClicked: root.view.click()
        onReleased: root.view.release()
        onWheel: wheel => {
            const steps = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y / 40 : wheel.angleDelta.y / 120;
            root.view.wheel(steps, wheel.x, wheel.y);
        }
    }

    // Shadow: a soft dark plate under the picture (no blur in this Qt).
    Rectangle {
        x: root.view.imageX - 6
        y: root.view.imageY + 4
        width: root.view.imageWidth + 12
        height: root.view.imageHeight + 16
        radius: picture.radius + 6
        color: Qt.rgba(0, 0, 0, 0.25)
    }

    Rectangle {
        id: picture
        objectName: "lightbox-image"
        x: root.view.imageX
        y: root.view.imageY
        width: root.view.imageWidth
        height: root.view.imageHeight
        radius: root.view.zoomed ? 0 : 8
        clip: true
        color: image.status === Image.Ready ? "transparent" : Qt.rgba(1, 1, 1, 0.06)

        Image {
            id: image
            objectName: "lightbox-picture"
            anchors.fill: parent
            source: root.view.imageSource
            asynchronous: true
            cache: false
            fillMode: Image.Stretch
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: root.view.zoomed ? Qt.OpenHandCursor : Qt.ArrowCursor
            onPressed: mouse => root.view.press_on_image(mouse.x + picture.x, mouse.y + picture.y)
            onPositionChanged: mouse => root.view.move(mouse.x + picture.x, mouse.y + picture.y)
            onReleased: root.view.release()
            onClicked: root.view.click()
            onDoubleClicked: mouse => root.view.double_click(mouse.x + picture.x, mouse.y + picture.y)
            onWheel: wheel => {
                const steps = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y / 40 : wheel.angleDelta.y / 120;
                root.view.wheel(steps, wheel.x + picture.x, wheel.y + picture.y);
            }
        }
    }

    Item {
        id: bar
        x: 0
        y: 10
        width: parent.width
        height: 44

        Column {
            anchors.left: parent.left
            anchors.leftMargin: 16
            anchors.right: buttons.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            KLabel {
                objectName: "lb-title"
                width: parent.width
                text: root.view.title
                size: 13
                weight: 600
                colour: "white"
                ellipsis: true
            }
            KLabel {
                objectName: "lb-caption"
                width: parent.width
                text: root.view.caption
                size: 11.5
                colour: "white"
                opacity: 0.7
                ellipsis: true
            }
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Rectangle {
                objectName: "lb-save"
                width: 32
                height: 30
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.12)
                Icon {
                    anchors.centerIn: parent
                    name: "download"
                    size: 14
                    stroke: 1.6
                    colour: "white"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: saveDialog.open()
                }
            }
            Rectangle {
                objectName: "lb-close"
                width: 32
                height: 30
                radius: 8
                color: Qt.rgba(1, 1, 1, 0.12)
                Icon {
                    anchors.centerIn: parent
                    name: "xmark"
                    size: 14
                    stroke: 1.6
                    colour: "white"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: root.view.close_clicked()
                }
            }
        }
    }

    FileDialog {
        id: saveDialog
        fileMode: FileDialog.SaveFile
        currentFolder: root.view.save_folder_url()
        selectedFile: root.view.suggested_file_url()
        onAccepted: root.view.save_to_url(selectedFile)
    }
}
