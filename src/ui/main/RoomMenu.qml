import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// The context menu of a room row, kept 8 px inside the window. A press outside closes it and still
// reaches what lies below, so a right press on another row moves the menu there.
Item {
    id: menuLayer
    required property MainViewController view
    readonly property var menu: view.roomMenu
    readonly property bool open: menu.roomId !== undefined
    readonly property int list: open ? menu.list : -1

    visible: open
    // The first entry takes the keyboard; closed, it goes back to the list. A sub-list shown in
    // place gives it to its own first entry.
    onOpenChanged: open ? surface.enter() : surface.leave()
    onListChanged: if (open)
        refocus.restart()
    Timer {
        id: refocus
        interval: 0
        onTriggered: surface.focusFirst()
    }

    MouseArea {
        anchors.fill: parent
        enabled: menuLayer.open
        acceptedButtons: Qt.AllButtons
        onPressed: mouse => {
            menuLayer.view.close_room_menu();
            mouse.accepted = false;
        }
    }

    PopoverSurface {
        id: surface
        objectName: "room-menu"
        radius: 12
        width: 240
        height: entries.implicitHeight + 12
        x: menuLayer.open ? Math.max(8, Math.min(menuLayer.menu.x, menuLayer.width - width - 8)) : 0
        y: menuLayer.open ? Math.max(8, Math.min(menuLayer.menu.y, menuLayer.height - height - 8)) : 0

        // Presses on the surface stay here.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        Column {
            id: entries
            x: 6
            y: 6
            width: 228

            // The main list.
            Column {
                visible: menuLayer.list === MainViewController.MainList
                width: parent.width
                MenuRow {
                    objectName: "room-pin"
                    width: parent.width
                    label: menuLayer.open && menuLayer.menu.pinned ? "Открепить" : "Закрепить"
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Pin)
                }
                MenuRow {
                    objectName: "room-read"
                    width: parent.width
                    label: "Отметить прочитанным"
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Read)
                }
                MenuRow {
                    objectName: "room-link"
                    width: parent.width
                    label: "Скопировать ссылку"
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Link)
                }
                MenuRow {
                    objectName: "room-folders"
                    width: parent.width
                    label: "Папки"
                    trailing: menuLayer.open ? menuLayer.menu.folderCount : ""
                    hasMore: true
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Folders)
                }
                MenuRow {
                    objectName: "room-notify"
                    width: parent.width
                    label: "Уведомления"
                    trailing: menuLayer.open ? menuLayer.menu.notifyLabel : ""
                    hasMore: true
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Notify)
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
                    objectName: "room-leave"
                    width: parent.width
                    label: "Покинуть"
                    danger: true
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Leave)
                }
            }

            // An invitation offers only its answers.
            Column {
                visible: menuLayer.list === MainViewController.InviteList
                width: parent.width
                MenuRow {
                    objectName: "room-accept"
                    width: parent.width
                    label: "Принять приглашение"
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Accept)
                }
                MenuRow {
                    objectName: "room-decline"
                    width: parent.width
                    label: "Отклонить"
                    danger: true
                    onClicked: menuLayer.view.room_menu_action(MainViewController.Decline)
                }
            }

            Column {
                visible: menuLayer.list === MainViewController.NotifyList
                width: parent.width
                Repeater {
                    model: ["По умолчанию", "Все сообщения", "Только упоминания", "Без уведомлений"]
                    delegate: MenuRow {
                        required property string modelData
                        required property int index
                        objectName: "room-notify-" + index
                        width: parent.width  // qmllint disable unqualified
                        label: modelData
                        checked: menuLayer.open && menuLayer.menu.notifyIndex === index  // qmllint disable unqualified
                        onClicked: menuLayer.view.room_menu_notify(index)  // qmllint disable unqualified
                    }
                }
            }

            Column {
                visible: menuLayer.list === MainViewController.FolderList
                width: parent.width
                // A count, not the list: a folder change that keeps the count keeps the rows, so a
                // press survives a document arriving meanwhile.
                Repeater {
                    model: menuLayer.open ? menuLayer.menu.folders.length : 0
                    delegate: MenuRow {
                        required property int index
                        readonly property var folder: menuLayer.open ? menuLayer.menu.folders[index] : undefined  // qmllint disable unqualified
                        objectName: "room-folder-" + index
                        width: parent.width  // qmllint disable unqualified
                        label: folder ? folder.name : ""
                        checked: folder ? folder.ticked : false
                        onClicked: menuLayer.view.room_menu_folder(index)  // qmllint disable unqualified
                    }
                }
                MenuRow {
                    objectName: "room-folder-new"
                    width: parent.width
                    label: "Создать папку…"
                    onClicked: menuLayer.view.room_menu_action(MainViewController.FolderNew)
                }
            }
        }
    }
}
