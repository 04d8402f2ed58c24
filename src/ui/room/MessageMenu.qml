import QtQuick
import QtQuick.Templates as T
import Kivo.Ui
import Kivo.Ui.Room

// The context menu of one message, kept 8 px inside the window: quick reactions, then the actions
// the controller offers for it. A press outside closes it; its keys go to the controller.
Item {
    id: menuLayer

    required property RoomViewController view
    readonly property RoomMenus menus: view.menus
    readonly property bool open: menus.open === RoomMenus.Message

    component ShortcutRow: T.AbstractButton {
        id: row

        property string label
        property string shortcut
        property bool danger: false

        width: parent ? parent.width : 0
        implicitHeight: 33
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.MenuItem
        Accessible.name: label
        Keys.onReturnPressed: row.clicked()
        Keys.onEnterPressed: row.clicked()
        background: Rectangle {
            radius: 7
            color: row.hovered || row.visualFocus ? Theme.hover : "transparent"
        }
        contentItem: Item {
            KLabel {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                // The shortcut label beside it (no ids inside a deferred content item).
                width: parent.width - 20 - parent.children[1].implicitWidth
                text: row.label
                size: 13
                ellipsis: true
                colour: row.danger ? Theme.danger : Theme.text
            }
            KLabel {
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                text: row.shortcut
                size: 11.5
                font.family: Theme.monoFont
                colour: Theme.text_muted
            }
        }
    }
    component Divider: Item {
        width: parent ? parent.width : 0
        height: 9

        Rectangle {
            x: 6
            y: 4
            width: parent.width - 12
            height: 1
            color: Theme.divider
        }
    }

    function firstRow() {
        for (const item of surface.entries())
            if (item.objectName.startsWith("m-"))
                return item;
        return null;
    }

    // Shown here, before the first row is looked for: a hidden row takes no focus.
    visible: false
    onOpenChanged: {
        visible = open;
        if (!open) {
            surface.leave();
            return;
        }
        // Opened from the keyboard (the list's menu key), the first row takes it; opened by the
        // mouse, the surface does and its shortcuts apply.
        let fromList = false;
        for (let p = Window.activeFocusItem; p && !fromList; p = p.parent)
            fromList = p.objectName === "timeline";
        surface.enter(fromList ? firstRow() : surface);
        if (!fromList)
            surface.forceActiveFocus();
    }

    MouseArea {
        anchors.fill: parent
        enabled: menuLayer.open
        acceptedButtons: Qt.AllButtons
        onPressed: mouse => {
            menuLayer.menus.close_menu();
            mouse.accepted = false;
        }
    }

    PopoverSurface {
        id: surface

        objectName: "message-menu"
        radius: 12
        width: 240
        height: entries.implicitHeight + 12
        x: Math.max(8, Math.min(menuLayer.menus.x, menuLayer.width - width - 8))
        y: Math.max(8, Math.min(menuLayer.menus.y, menuLayer.height - height - 8))
        activeFocusOnTab: true
        upOnSurfaceIsTheMenus: true
        Keys.onPressed: event => {
            event.accepted = menuLayer.menus.handle_key(event.key, event.modifiers);
        }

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

            Row {
                visible: menuLayer.menus.showQuick && !menuLayer.menus.confirmingDelete
                height: 39
                spacing: (parent.width - 5 * 31 - 32) / 5

                Repeater {
                    model: menuLayer.menus.quickReactions

                    delegate: T.AbstractButton {
                        id: chip

                        required property string modelData
                        required property int index

                        objectName: "quick-" + index
                        width: 31
                        height: 31
                        hoverEnabled: true
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData
                        onClicked: menuLayer.menus.react(index)  // qmllint disable unqualified
                        background: Rectangle {
                            radius: 8
                            // qmllint disable unqualified
                            color: chip.hovered ? Theme.hover : menuLayer.menus.ownKeys.indexOf(chip.modelData) >= 0 ? Theme.accent_soft : "transparent"
                            // qmllint enable unqualified
                        }
                        contentItem: Text {
                            text: chip.modelData
                            textFormat: Text.PlainText
                            font.pixelSize: 17
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
                T.AbstractButton {
                    id: more
                    objectName: "quick-more"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32
                    height: 32
                    hoverEnabled: true
                    Accessible.role: Accessible.Button
                    Accessible.name: "Другие реакции"
                    onClicked: {
                        const at = more.mapToItem(null, more.width / 2, more.height);
                        menuLayer.menus.more_reactions();
                        if (menuLayer.view.emojiPicker !== null)
                            menuLayer.view.emojiPicker.openedAt = at;
                    }
                    background: Rectangle {
                        radius: 8
                        color: more.hovered ? Theme.hover : "transparent"
                    }
                    contentItem: Icon {
                        name: "add-reaction"
                        size: 17
                        stroke: 1.4
                        colour: Theme.text_secondary
                    }
                }
            }
            Column {
                width: parent.width
                visible: !menuLayer.menus.confirmingDelete

                ShortcutRow {
                    objectName: "m-reply"
                    visible: menuLayer.menus.showReply
                    label: "Ответить"
                    shortcut: "Ctrl+R"
                    onClicked: menuLayer.menus.activate(objectName)
                }
                ShortcutRow {
                    objectName: "m-edit"
                    visible: menuLayer.menus.showEdit
                    label: "Редактировать"
                    shortcut: "↑"
                    onClicked: menuLayer.menus.activate(objectName)
                }
                ShortcutRow {
                    objectName: "m-copy"
                    visible: menuLayer.menus.showCopy
                    label: "Копировать текст"
                    shortcut: "Ctrl+C"
                    onClicked: menuLayer.menus.activate(objectName)
                }
                MenuRow {
                    objectName: "m-pin"
                    width: parent.width
                    visible: menuLayer.menus.showPin
                    label: menuLayer.menus.pinned ? "Открепить" : "Закрепить"
                    onClicked: menuLayer.menus.activate(objectName)
                }
                Divider {
                    visible: menuLayer.menus.showReaders || menuLayer.menus.showSource || menuLayer.menus.showDelete
                }
                MenuRow {
                    objectName: "m-readers"
                    width: parent.width
                    visible: menuLayer.menus.showReaders
                    label: "Кто прочитал"
                    onClicked: menuLayer.menus.activate(objectName)
                }
                MenuRow {
                    objectName: "m-source"
                    width: parent.width
                    visible: menuLayer.menus.showSource
                    label: "Показать исходник"
                    onClicked: menuLayer.menus.activate(objectName)
                }
                ShortcutRow {
                    objectName: "m-delete"
                    visible: menuLayer.menus.showDelete
                    label: menuLayer.menus.deleteAsModerator ? "Удалить как модератор" : "Удалить"
                    shortcut: "Del"
                    danger: true
                    onClicked: menuLayer.menus.activate(objectName)
                }
            }
            Column {
                width: parent.width
                visible: menuLayer.menus.confirmingDelete

                KLabel {
                    objectName: "m-delete-question"
                    x: 10
                    width: parent.width - 20
                    height: implicitHeight + 12
                    verticalAlignment: Text.AlignVCenter
                    text: menuLayer.menus.deleteAsModerator ? "Удалить сообщение участника для всех?" : "Удалить сообщение для всех?"
                    size: 13
                    weight: 600
                    wrapMode: Text.Wrap
                }
                ShortcutRow {
                    objectName: "m-delete-ok"
                    label: "Удалить"
                    shortcut: "Enter"
                    danger: true
                    onClicked: menuLayer.menus.confirm_delete()
                }
                ShortcutRow {
                    objectName: "m-delete-cancel"
                    label: "Отмена"
                    shortcut: "Esc"
                    onClicked: menuLayer.menus.close_menu()
                }
            }
        }
    }
}
