import QtQuick
import Kivo.Ui
import Kivo.Ui.Folders

// The folder dialog over the whole window: a dimmed scrim and one card with the name input (or the
// folder's name when deleting), the hint and the buttons. Every rule is the controller's.
Rectangle {
    id: scrim
    required property FolderDialogController view
    readonly property bool deleting: view.mode === FolderDialogController.Delete

    objectName: "folder-scrim"
    color: Theme.overlay
    focus: true
    Component.onCompleted: deleting ? scrim.forceActiveFocus() : input.focusInput()
    Keys.onEscapePressed: view.dismiss()
    Keys.onReturnPressed: if (deleting)
        view.submit()
    Keys.onEnterPressed: if (deleting)
        view.submit()

    MouseArea {
        objectName: "folder-outside"
        anchors.fill: parent
        hoverEnabled: true  // nothing under the dialog keeps its hover state
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.view.dismiss()
    }

    DialogCard {
        id: card
        objectName: "folder-card"
        anchors.centerIn: parent
        width: 440
        height: column.implicitHeight + 44
        radius: 16

        // A press inside the card never reaches the scrim.
        MouseArea {
            anchors.fill: parent
        }

        Column {
            id: column
            anchors {
                left: parent.left
                right: parent.right
                top: parent.top
                margins: 22
            }
            FolderDialogHeader {
                width: parent.width
                view: scrim.view
            }
            FolderNameField {
                id: input
                width: parent.width
                visible: !scrim.deleting
                view: scrim.view
            }
            KLabel {
                objectName: "folder-name"
                visible: scrim.deleting
                width: parent.width
                bottomPadding: 8
                text: scrim.view.folderName
                size: 14
                weight: 600
                ellipsis: true
            }
            KLabel {
                objectName: "folder-hint"
                width: parent.width
                topPadding: 10
                text: scrim.view.hint
                size: 12.5
                colour: Theme.text_muted
                lineHeight: 18
                lineHeightMode: Text.FixedHeight
                wrapMode: Text.Wrap
            }
            Row {
                topPadding: 22
                spacing: 8
                anchors.right: parent.right
                FolderDialogButton {
                    objectName: "folder-cancel"
                    label: "Отмена"
                    fill: Theme.tint_07
                    ink: Theme.text
                    onClicked: scrim.view.dismiss()
                }
                FolderDialogButton {
                    objectName: "folder-save"
                    label: scrim.view.saveLabel
                    available: scrim.view.ok
                    fill: scrim.deleting ? Theme.danger : Theme.accent
                    ink: scrim.deleting ? "#ffffff" : Theme.on_accent
                    onClicked: scrim.view.submit()
                }
            }
        }
    }
}
