import QtQuick
import Kivo.Ui
import Kivo.Ui.Room

// The header's notification-mode menu: four modes, the room's own checked. It hangs below the
// "notify" button and ends 16 px right of the click; a press outside closes it.
Item {
    id: menuLayer

    required property RoomViewController view
    readonly property RoomMenus menus: view.menus
    readonly property bool open: menus.open === RoomMenus.NotificationMode
    // The button that opened the menu: a press on it closes the menu and does not reopen it.
    property Item toggleButton

    visible: open

    MouseArea {
        anchors.fill: parent
        enabled: menuLayer.open
        acceptedButtons: Qt.AllButtons
        onPressed: mouse => {
            const b = menuLayer.toggleButton;
            const onButton = b !== null && b.contains(b.mapFromItem(menuLayer, mouse.x, mouse.y));
            menuLayer.menus.close_menu();
            mouse.accepted = onButton;
        }
    }

    PopoverSurface {
        id: surface

        objectName: "notify-menu"
        focusOnOpen: true
        radius: 12
        width: 240
        height: rows.implicitHeight + 12
        x: Math.max(8, Math.min(menuLayer.menus.x + 16 - width, menuLayer.width - width - 8))
        y: Math.max(8, Math.min(menuLayer.menus.y + 22, menuLayer.height - height - 8))
        Keys.onEscapePressed: menuLayer.menus.close_menu()

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        Column {
            id: rows

            x: 6
            y: 6
            width: 228

            Repeater {
                model: ["По умолчанию", "Все сообщения", "Только упоминания", "Без уведомлений"]

                delegate: MenuRow {
                    required property string modelData
                    required property int index

                    objectName: "notify-mode-" + index
                    width: 228
                    label: modelData
                    checked: menuLayer.menus.notifyMode === index  // qmllint disable unqualified
                    onClicked: menuLayer.menus.choose_notify_mode(index)  // qmllint disable unqualified
                }
            }
        }
    }
}
