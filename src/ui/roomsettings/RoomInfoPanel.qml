import QtQuick
import Kivo.Ui
import Kivo.Ui.Room
import Kivo.Ui.RoomSettings

// "О чате": the room card, the links to the room's dialogs and the members by rank.
Item {
    id: panel
    required property RoomInfoController info
    required property RoomViewController view

    objectName: "room-info"
    PanelHeader {
        id: header
        width: parent.width
        title: "О чате"
        closeName: "info-close"
        onCloseClicked: panel.info.close()
    }
    ListView {
        id: list
        objectName: "room-info-scroll"
        anchors.top: header.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        leftMargin: 10
        rightMargin: 10
        bottomMargin: 14
        model: panel.info.lines
        header: Column {
            width: list.width - 20 // qmllint disable unqualified
            Column {
                width: parent.width
                topPadding: 18
                bottomPadding: 14
                spacing: 8
                Avatar {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: panel.view.roomName // qmllint disable unqualified
                    identity: panel.view.colourKey // qmllint disable unqualified
                    size: 64
                    fontSize: 23
                    square: !panel.view.isDirect // qmllint disable unqualified
                    image: panel.view.avatarSource // qmllint disable unqualified
                }
                NameLabel {
                    objectName: "info-name"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    name: panel.view.roomName // qmllint disable unqualified
                    size: 15
                    weight: 600
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                }
                KLabel {
                    objectName: "info-subtitle"
                    visible: text !== ""
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: panel.info.subtitle // qmllint disable unqualified
                    size: 12.5
                    colour: Theme.text_muted
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                }
                KButton {
                    objectName: "room-edit-link"
                    visible: panel.info.showEdit // qmllint disable unqualified
                    anchors.horizontalCenter: parent.horizontalCenter
                    implicitWidth: editLabel.implicitWidth
                    implicitHeight: editLabel.implicitHeight
                    text: "Изменить"
                    onClicked: panel.view.emit_view_event() // qmllint disable unqualified
                    KLabel {
                        id: editLabel
                        text: "Изменить"
                        size: 12.5
                        weight: 500
                        colour: Theme.accent_strong
                    }
                }
            }
            InfoLinkRow {
                objectName: "attachments"
                width: parent.width
                iconName: "paperclip"
                label: "Вложения"
                onClicked: panel.info.open_attachments() // qmllint disable unqualified
            }
            InfoLinkRow {
                objectName: "packs"
                visible: panel.info.showPacks // qmllint disable unqualified
                width: parent.width
                iconName: "smile"
                label: "Стикеры и эмодзи"
                onClicked: panel.view.emit_packs_event() // qmllint disable unqualified
            }
            InfoLinkRow {
                objectName: "roles"
                visible: panel.info.showRoles // qmllint disable unqualified
                width: parent.width
                iconName: "crown"
                label: "Роли"
                value: panel.info.roleCount // qmllint disable unqualified
                onClicked: panel.view.emit_access_event(0) // qmllint disable unqualified
            }
            InfoLinkRow {
                objectName: "permissions"
                visible: panel.info.showRoles // qmllint disable unqualified
                width: parent.width
                iconName: "lock"
                label: "Права"
                onClicked: panel.view.emit_access_event(1) // qmllint disable unqualified
            }
            Item {
                width: parent.width
                height: 12
            }
            Rectangle {
                x: 8
                width: parent.width - 16
                height: 1
                color: Theme.divider
            }
            Row {
                x: 8
                topPadding: 14
                bottomPadding: 2
                spacing: 6
                KLabel {
                    text: "Участники"
                    size: 13
                    weight: 600
                }
                KLabel {
                    objectName: "info-total"
                    text: panel.info.total // qmllint disable unqualified
                    size: 13
                    weight: 500
                    colour: Theme.text_muted
                }
            }
            KButton {
                id: inviteRow
                objectName: "invite-row"
                visible: panel.info.showInvite // qmllint disable unqualified
                width: parent.width
                height: visible ? 54 : 0
                text: "Пригласить участников"
                onClicked: panel.view.emit_list_event() // qmllint disable unqualified
                background: Rectangle {
                    anchors.topMargin: 8
                    radius: 8
                    color: inviteRow.hovered ? Theme.tint_05 : "transparent"
                }
                Row {
                    x: 8
                    y: 8 + 7
                    spacing: 10
                    Rectangle {
                        width: 32
                        height: 32
                        radius: 16
                        color: Theme.tint_07
                        Icon {
                            anchors.centerIn: parent
                            name: "plus"
                            size: 14
                            stroke: 1.6
                            colour: Theme.accent_strong
                        }
                    }
                    KLabel {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Пригласить участников"
                        size: 13
                        weight: 500
                        colour: Theme.accent_strong
                    }
                }
            }
        }
        delegate: MemberRow {
            onChosen: (userId, name, avatar) => panel.view.emit_details_event(userId, name, avatar)
        }
        footer: KLabel {
            objectName: "info-more"
            visible: text !== ""
            leftPadding: 8
            topPadding: 12
            bottomPadding: 12
            text: panel.info.more // qmllint disable unqualified
            size: 12
            weight: 500
            colour: Theme.accent_strong
        }
    }
}
