import QtQuick
import Kivo.Ui
import Kivo.Ui.Folders

// The badge, the title and the close button of the folder dialog.
Item {
    id: header
    required property FolderDialogController view

    implicitHeight: 34 + 18

    Rectangle {
        id: badge
        width: 34
        height: 34
        radius: 9
        color: Theme.tint_07
        Icon {
            anchors.centerIn: parent
            name: "folder"
            size: 16
            stroke: 1.5
            colour: header.view.mode === FolderDialogController.Delete ? Theme.danger : Theme.accent_strong
        }
    }
    KLabel {
        objectName: "folder-title"
        anchors {
            left: badge.right
            leftMargin: 10
            right: close.left
            rightMargin: 10
            verticalCenter: badge.verticalCenter
        }
        text: header.view.title
        size: 16
        weight: 700
        ellipsis: true
    }
    KButton {
        id: close
        objectName: "folder-close"
        anchors {
            right: parent.right
            verticalCenter: badge.verticalCenter
        }
        width: 28
        height: 28
        text: "Закрыть"
        onClicked: header.view.dismiss()
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                name: "xmark"
                size: 10
                stroke: 1.8
                colour: Theme.text_muted
            }
        }
        background: Rectangle {
            radius: width / 2
            color: Theme.tint_07
            FocusRing {
                shown: close.visualFocus
            }
        }
    }
}
