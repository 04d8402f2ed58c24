import QtQuick
import Kivo.Ui
import Kivo.Ui.Main
import Kivo.Ui.Dialogs.Invitation
import Kivo.Ui.Room

// The room area: the banners, then the open room, the invitation, the welcome block or the
// first-sync screen.
Item {
    id: area
    required property MainViewController view

    Column {
        id: banners
        width: parent.width
        Repeater {
            model: area.view.banners
            delegate: Banner {
                required property var modelData
                view: area.view  // qmllint disable unqualified
                entry: modelData
            }
        }
    }

    Item {
        id: content
        anchors {
            left: parent.left
            right: parent.right
            top: banners.bottom
            bottom: parent.bottom
        }
        clip: true

        // The open room's view: it exists only while a room is open, and a new one comes with
        // every room switch.
        Loader {
            id: roomView
            objectName: "room-area"
            anchors.fill: parent
            active: area.view.roomView !== null
            sourceComponent: RoomView {
                view: area.view.roomView // qmllint disable unqualified
            }
        }

        // The invitation of the open invited room.
        Loader {
            anchors.fill: parent
            active: area.view.inviteScreen !== null
            sourceComponent: InviteScreen {
                controller: area.view.inviteScreen // qmllint disable unqualified
            }
        }

        Loader {
            anchors.fill: parent
            active: area.view.roomArea === MainViewController.Welcome
            sourceComponent: Item {
                objectName: "welcome"
                Column {
                    anchors.centerIn: parent
                    anchors.verticalCenterOffset: 34
                    width: Math.min(520, parent.width - 64)
                    spacing: 22
                    Column {
                        width: parent.width
                        spacing: 8
                        KLabel {
                            objectName: "welcome-greeting"
                            width: parent.width
                            text: area.view.greeting  // qmllint disable unqualified
                            size: 26
                            weight: 700
                            ellipsis: true
                        }
                        KLabel {
                            objectName: "welcome-subtitle"
                            width: parent.width
                            text: area.view.welcomeSubtitle  // qmllint disable unqualified
                            size: 14
                            wrapMode: Text.WordWrap
                            lineHeightMode: Text.FixedHeight
                            lineHeight: 20
                            colour: Theme.text_secondary
                        }
                    }
                    Row {
                        width: parent.width
                        spacing: 12
                        WelcomeTile {
                            objectName: "welcome-dm"
                            width: (parent.width - 12) / 2
                            title: "Написать человеку"
                            subtitle: "По имени или Matrix ID с любого сервера"
                            onClicked: area.view.open_new_chat(false)  // qmllint disable unqualified
                        }
                        WelcomeTile {
                            objectName: "welcome-room"
                            width: (parent.width - 12) / 2
                            title: "Создать комнату"
                            subtitle: "Приватную для команды или публичную"
                            onClicked: area.view.open_new_chat(true)  // qmllint disable unqualified
                        }
                    }
                    Rectangle {
                        width: parent.width
                        height: addressColumn.implicitHeight + 24
                        radius: 12
                        color: Theme.bg_subtle
                        Column {
                            id: addressColumn
                            anchors {
                                left: parent.left
                                leftMargin: 14
                                right: copy.left
                                rightMargin: 12
                                verticalCenter: parent.verticalCenter
                            }
                            spacing: 2
                            KLabel {
                                text: "Ваш адрес для приглашений"
                                size: 12
                                colour: Theme.text_muted
                            }
                            KLabel {
                                objectName: "welcome-address"
                                width: parent.width
                                text: area.view.userId  // qmllint disable unqualified
                                size: 13
                                ellipsis: true
                                font.family: Theme.monoFont
                            }
                        }
                        KButton {
                            id: copy
                            objectName: "welcome-copy"
                            anchors {
                                right: parent.right
                                rightMargin: Theme.padding
                                verticalCenter: parent.verticalCenter
                            }
                            width: copyLabel.implicitWidth
                            height: copyLabel.implicitHeight
                            text: copyLabel.text
                            onClicked: area.view.copy_own_address()  // qmllint disable unqualified
                            background: Item {
                                FocusRing {
                                    radius: 3
                                    shown: copy.visualFocus
                                }
                            }
                            KLabel {
                                id: copyLabel
                                text: area.view.copied ? "Скопировано" : "Копировать"  // qmllint disable unqualified
                                size: Theme.fontBody
                                weight: 500
                                colour: Theme.accent_strong
                            }
                        }
                    }
                }
            }
        }

        Loader {
            anchors.fill: parent
            active: area.view.roomArea === MainViewController.FirstSync
            sourceComponent: Item {
                objectName: "first-sync"
                Rectangle {
                    id: bar
                    width: parent.width
                    height: 68
                    color: "transparent"
                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Theme.border
                    }
                    Column {
                        anchors {
                            left: parent.left
                            leftMargin: 24
                            right: track.left
                            rightMargin: 14
                            verticalCenter: parent.verticalCenter
                        }
                        spacing: 6
                        KLabel {
                            objectName: "first-sync-title"
                            text: area.view.syncStatus !== MainViewController.Idle ? "Синхронизация…" : "Подключение…"  // qmllint disable unqualified
                            size: 14
                            weight: 600
                        }
                        KLabel {
                            text: "Загружаем комнаты и расшифровываем последние сообщения"
                            size: 12
                            colour: Theme.text_muted
                        }
                    }
                    Rectangle {
                        id: track
                        anchors {
                            right: parent.right
                            rightMargin: 24
                            verticalCenter: parent.verticalCenter
                        }
                        width: 180
                        height: 5
                        radius: 2.5
                        color: Theme.tint_07
                        Rectangle {
                            id: fill
                            objectName: "sync-progress"
                            property real progress
                            height: parent.height
                            radius: 2.5
                            color: Theme.accent
                            width: (0.06 + 0.84 * progress) * 180
                            // One pass of 8 s, eased 1 - (1 - t)^5, then it stays.
                            NumberAnimation on progress  {
                                from: 0
                                to: 1
                                duration: 8000
                                easing.type: Easing.OutQuint
                                running: true
                            }
                        }
                    }
                }
                Column {
                    anchors {
                        left: parent.left
                        right: parent.right
                        bottom: parent.bottom
                        margins: 24
                    }
                    spacing: 26
                    Repeater {
                        model: [0.62, 0.44, 0.75, 0.38, 0.56]
                        delegate: SkeletonMessageRow {
                            required property var modelData
                            required property int index
                            width: parent.width
                            opacity: 0.5 + 0.12 * index
                            fraction: modelData
                        }
                    }
                }
            }
        }
    }
}
