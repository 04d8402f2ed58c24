import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// The sidebar's tabs: all and unread, the folder-sync mark, the new-folder button and the
// chat-folder tabs below them.
Column {
    id: bar
    required property MainViewController view

    spacing: 8
    Item {
        width: parent.width
        height: 26
        Row {
            spacing: 6
            Chip {
                objectName: "all"
                label: "Все"
                active: bar.view.tab === MainViewController.All
                onClicked: bar.view.select_tab(MainViewController.All)
            }
            Chip {
                objectName: "unread"
                label: "Непрочитанные"
                active: bar.view.tab === MainViewController.Unread
                onClicked: bar.view.select_tab(MainViewController.Unread)
                TabCount {
                    objectName: "unread-count"
                    visible: bar.view.unreadCountText !== ""
                    text: bar.view.unreadCountText
                    selected: bar.view.tab === MainViewController.Unread
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            KButton {
                id: syncError
                objectName: "folders-sync-error"
                visible: bar.view.folderSyncError !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: mark.implicitWidth
                height: mark.implicitHeight
                text: bar.view.folderSyncError + " Нажмите, чтобы повторить сейчас."
                onClicked: bar.view.retry_folder_sync()
                KToolTip {
                    shown: syncError.hovered
                    text: syncError.text
                }
                background: Item {
                    FocusRing {
                        radius: 2
                        shown: syncError.visualFocus
                    }
                }
                KLabel {
                    id: mark
                    text: "!"
                    size: Theme.fontSmall
                    weight: 700
                    colour: Theme.warning_text
                }
            }
            KButton {
                id: folderNew
                objectName: "folder-new"
                width: Theme.chipHeight
                height: Theme.chipHeight
                text: "Создать папку"
                onClicked: bar.view.open_folder_dialog_create()
                KToolTip {
                    shown: folderNew.hovered
                    text: folderNew.text
                }
                background: Rectangle {
                    radius: height / 2
                    color: Theme.control
                    FocusRing {
                        shown: folderNew.visualFocus
                    }
                }
                Icon {
                    anchors.centerIn: parent
                    name: "plus"
                    size: 12
                    stroke: 1.5
                    colour: Theme.text_secondary
                }
            }
        }
    }
    Flow {
        objectName: "folder-tabs"
        visible: bar.view.folders.count > 0
        width: parent.width
        spacing: 6
        Repeater {
            model: bar.view.folders
            delegate: FolderTab {
                view: bar.view  // qmllint disable unqualified
            }
        }
    }
}
