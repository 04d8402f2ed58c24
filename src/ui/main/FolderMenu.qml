import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// The menu of a folder tab, kept 8 px inside the window; a press outside closes it. Its first entry
// takes the keyboard; closed, the keyboard goes back to the tab.
Item {
    id: layer
    required property MainViewController view
    readonly property var menu: view.folderMenu
    readonly property bool open: menu.id !== undefined

    visible: open

    MouseArea {
        anchors.fill: parent
        enabled: layer.open
        onPressed: layer.view.close_folder_menu()
    }

    PopoverSurface {
        id: surface
        objectName: "folder-menu"
        focusOnOpen: true
        radius: 12
        width: 220
        height: entries.implicitHeight + 12
        x: layer.open ? Math.max(8, Math.min(layer.menu.x, layer.width - width - 8)) : 0
        y: layer.open ? Math.max(8, Math.min(layer.menu.y, layer.height - height - 8)) : 0

        Column {
            id: entries
            x: 6
            y: 6
            width: 208
            MenuRow {
                objectName: "folder-rename"
                width: parent.width
                label: "Переименовать"
                onClicked: layer.view.folder_menu_action(MainViewController.Rename)
            }
            MenuRow {
                objectName: "folder-left"
                visible: layer.open && layer.menu.left
                width: parent.width
                label: "Сдвинуть левее"
                onClicked: layer.view.folder_menu_action(MainViewController.Left)
            }
            MenuRow {
                objectName: "folder-right"
                visible: layer.open && layer.menu.right
                width: parent.width
                label: "Сдвинуть правее"
                onClicked: layer.view.folder_menu_action(MainViewController.Right)
            }
            Item {
                width: parent.width
                height: 9
                Rectangle {
                    x: 6
                    y: 4
                    width: parent.width - 12
                    height: 1
                    color: Theme.border
                }
            }
            MenuRow {
                objectName: "folder-delete"
                width: parent.width
                label: "Удалить папку"
                danger: true
                onClicked: layer.view.folder_menu_action(MainViewController.Delete)
            }
        }
    }
}
