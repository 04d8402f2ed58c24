import QtQuick
import Kivo.Ui
import Kivo.Ui.Room

// The room's header: avatar, name, encryption badge, subtitle and the four buttons.
Rectangle {
    id: header

    required property RoomViewController view
    readonly property Item notifyButton: notify

    height: 68
    color: Theme.bg

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.divider
    }
    Avatar {
        id: avatar
        objectName: "room-avatar"
        anchors.left: parent.left
        anchors.leftMargin: 20
        anchors.verticalCenter: parent.verticalCenter
        size: 36
        fontSize: 14
        name: header.view.roomName
        identity: header.view.colourKey
        square: !header.view.isDirect
        image: header.view.avatarSource
    }
    Column {
        anchors.left: avatar.right
        anchors.leftMargin: 12
        anchors.right: buttons.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3
        Row {
            width: parent.width
            spacing: 8
            NameLabel {
                objectName: "room-name"
                width: Math.min(implicitWidth, parent.width - badge.width - 8)
                name: header.view.roomName
                size: 15
                weight: 600
                ellipsis: true
            }
            Rectangle {
                id: badge
                objectName: "room-encryption"
                anchors.verticalCenter: parent.verticalCenter
                width: badgeRow.implicitWidth + 15
                height: badgeRow.implicitHeight + 4
                radius: height / 2
                color: header.view.isEncrypted ? Theme.success_bg : Theme.badge_muted
                Row {
                    id: badgeRow
                    x: 7
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 5
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 6
                        height: 6
                        radius: 3
                        color: header.view.isEncrypted ? Theme.success_text : Theme.text_muted
                    }
                    KLabel {
                        text: header.view.isEncrypted ? "Зашифровано" : "Без шифрования"
                        size: Theme.fontCaption
                        weight: 600
                        colour: header.view.isEncrypted ? Theme.success_text : Theme.on_badge_muted
                    }
                }
            }
        }
        KLabel {
            objectName: "room-subtitle"
            width: parent.width
            text: header.view.subtitle
            size: Theme.fontSmall
            colour: Theme.text_muted
            ellipsis: true
        }
    }
    Row {
        id: buttons
        anchors.right: parent.right
        // Beside a side panel the header ends at the panel; alone it leaves room for the window's buttons.
        anchors.rightMargin: header.view.roomSearch !== null || header.view.infoPanelOpen ? 20 : 158
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        ComposerButton {
            objectName: "call"
            iconName: "phone"
            label: "Звонок"
        }
        ComposerButton {
            objectName: "search"
            iconName: "search"
            iconSize: 15
            label: "Поиск"
            active: header.view.roomSearch !== null
            onClicked: header.view.toggle_room_search()
        }
        ComposerButton {
            id: notify
            objectName: "notify"
            iconName: "bell"
            label: "Уведомления"
            active: header.view.menus.open === RoomMenus.NotificationMode
            onClicked: {
                const p = notify.mapToItem(header.parent, notify.width / 2, notify.height);
                header.view.menus.toggle_notify_menu(p.x, p.y);
            }
        }
        ComposerButton {
            objectName: "info"
            iconName: "info"
            label: "О комнате"
            active: header.view.infoPanelOpen
            onClicked: header.view.toggle_info_panel()
        }
    }
}
