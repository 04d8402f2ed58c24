import QtQuick
import QtQuick.Dialogs
import Kivo.Ui
import Kivo.Ui.RoomSettings

// The room edit dialog over the whole window: the scrim and the card hanging 110 px below the top,
// with the picture, the name and description fields, the rights notice, the error and the buttons.
Rectangle {
    id: scrim
    required property RoomEditViewController controller
    readonly property bool ready: controller.state === RoomEditViewController.Ready

    objectName: "room-edit-scrim"
    color: Theme.overlay
    focus: true
    // The loaded body's own function: qmllint sees only the Loader's item type.
    // qmllint disable type
    Component.onCompleted: {
        if (ready && controller.canName)
            fieldsLoader.item.focusName();
        else
            scrim.forceActiveFocus();
    }
    // qmllint enable type
    Keys.onEscapePressed: controller.request_close()

    Connections {
        target: scrim.controller
        function onPickRequested() {
            picker.open();
        }
    }
    FileDialog {
        id: picker
        objectName: "edit-avatar-dialog"
        fileMode: FileDialog.OpenFile
        acceptLabel: "Выбрать"
        onAccepted: scrim.controller.avatar_chosen(selectedFile)
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.request_close()
    }
    DialogCard {
        id: card
        objectName: "room-edit-card"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 110
        width: 480
        height: column.implicitHeight
        radius: 16
        // A press inside the card never reaches the scrim.
        MouseArea {
            anchors.fill: parent
        }
        Column {
            id: column
            width: parent.width
            Item {
                width: parent.width
                height: 58
                KLabel {
                    objectName: "room-edit-title"
                    x: 20
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Изменить комнату"
                    size: 16
                    weight: 700
                }
                KButton {
                    objectName: "room-edit-close"
                    text: "Закрыть"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    onClicked: scrim.controller.request_close()
                    background: Rectangle {
                        radius: 14
                        color: Theme.tint_07
                        FocusRing {
                            shown: parent.parent.visualFocus // qmllint disable type
                        }
                    }
                    Icon {
                        anchors.centerIn: parent
                        name: "xmark"
                        size: 10
                        stroke: 1.8
                        colour: Theme.text_muted
                    }
                }
            }
            KLabel {
                objectName: "room-edit-notice"
                visible: !scrim.ready
                x: 20
                width: parent.width - 40
                bottomPadding: 24
                horizontalAlignment: scrim.controller.state === RoomEditViewController.Loading ? Text.AlignHCenter : Text.AlignLeft
                text: scrim.controller.state === RoomEditViewController.Loading ? "Загрузка…" : "Комната недоступна: настройки можно менять только в комнатах, где вы состоите."
                size: 13
                colour: Theme.text_muted
                wrapMode: Text.Wrap
            }
            Loader {
                id: fieldsLoader
                active: scrim.ready
                x: 20
                width: parent.width - 40
                sourceComponent: EditBody {
                    view: scrim.controller // qmllint disable unqualified
                }
                // The name takes the keyboard when it may be changed.
                // qmllint disable type
                onLoaded: if (scrim.controller.canName)
                    item.focusName()
                // qmllint enable type
            }
        }
    }
}
