import QtQuick
import QtQuick.Controls
import Kivo.Ui
import Kivo.Ui.Main

// The sidebar: account row, search field, tabs, folder tabs and the list area.
Rectangle {
    id: sidebar
    required property MainViewController view

    function focusSearch() {
        search.forceActiveFocus();
    }

    objectName: "sidebar"
    color: Theme.bg_sidebar

    Rectangle {
        anchors {
            right: parent.right
            top: parent.top
            bottom: parent.bottom
        }
        width: 1
        color: Theme.border
    }

    Column {
        id: header
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            leftMargin: 18
            rightMargin: 18
            topMargin: 10
        }
        spacing: 14

        Item {
            width: 1
            height: 22
        }

        // The account row.
        Item {
            width: parent.width
            height: 36
            Item {
                id: avatarBox
                objectName: "my-avatar"
                y: 6
                width: 30
                height: 30
                Accessible.name: "Настройки"
                Avatar {
                    name: sidebar.view.accountLabel
                    identity: sidebar.view.userId
                    size: 30
                    fontSize: 12
                    image: sidebar.view.ownAvatar
                }
                Rectangle {
                    objectName: "status-dot"
                    readonly property color dot: sidebar.view.syncStatus === 1 ? Theme.green : sidebar.view.syncStatus >= 2 ? Theme.warning_text : Theme.text_muted
                    x: 30 + 4 - width
                    y: 30 + 4 - height
                    width: 13
                    height: 13
                    radius: 6.5
                    color: Theme.bg_sidebar
                    Rectangle {
                        anchors.centerIn: parent
                        width: 9
                        height: 9
                        radius: 4.5
                        color: parent.dot
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: sidebar.view.open_settings()
                }
            }
            KLabel {
                x: 40
                y: 6
                height: 30
                verticalAlignment: Text.AlignVCenter
                text: "Чаты"
                size: 18
                weight: 700
            }
            Rectangle {
                objectName: "new-chat"
                anchors.right: parent.right
                y: 6
                width: 30
                height: 30
                radius: 8
                color: Theme.control
                Accessible.name: "Новый чат"
                Icon {
                    anchors.centerIn: parent
                    name: "plus"
                    size: 15
                    stroke: 1.4
                    colour: Theme.text_secondary
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: sidebar.view.open_new_chat(false)
                }
            }
        }

        // The search field.
        Rectangle {
            width: parent.width
            height: 34
            radius: 9
            color: Theme.input_bg
            border.color: Theme.input_border
            Icon {
                id: searchIcon
                x: 11
                anchors.verticalCenter: parent.verticalCenter
                name: "search"
                size: 13
                stroke: 1.6
                colour: Theme.text_muted
            }
            TextInput {
                id: search
                objectName: "search-input"
                anchors {
                    left: searchIcon.right
                    leftMargin: 8
                    right: hint.left
                    rightMargin: 8
                    verticalCenter: parent.verticalCenter
                }
                clip: true
                color: Theme.text
                selectionColor: Theme.accent_soft
                font.family: Theme.uiFont
                font.pointSize: 13 * 0.75
                onTextEdited: sidebar.view.set_search_text(text)
                onAccepted: sidebar.view.open_first_visible()
                KLabel {
                    visible: search.text.length === 0
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Поиск чатов и сообщений"
                    size: 13
                    colour: Theme.text_muted
                }
            }
            KLabel {
                id: hint
                anchors {
                    right: parent.right
                    rightMargin: 11
                    verticalCenter: parent.verticalCenter
                }
                text: "Ctrl+K"
                font.family: Theme.monoFont
                size: 11
                colour: Theme.text_muted
            }
        }

        // The tabs.
        Column {
            width: parent.width
            spacing: 8
            Item {
                width: parent.width
                height: 26
                Row {
                    spacing: 6
                    Chip {
                        objectName: "all"
                        label: "Все"
                        active: sidebar.view.tab === "all"
                        onClicked: sidebar.view.select_tab("all")
                    }
                    Chip {
                        objectName: "unread"
                        label: "Непрочитанные"
                        active: sidebar.view.tab === "unread"
                        onClicked: sidebar.view.select_tab("unread")
                        TabCount {
                            objectName: "unread-count"
                            visible: sidebar.view.unreadCountText !== ""
                            text: sidebar.view.unreadCountText
                            selected: sidebar.view.tab === "unread"
                        }
                    }
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    KLabel {
                        objectName: "folders-sync-error"
                        visible: sidebar.view.folderSyncError !== ""
                        anchors.verticalCenter: parent.verticalCenter
                        text: "!"
                        size: 12
                        weight: 700
                        colour: Theme.warning_text
                        Accessible.name: sidebar.view.folderSyncError + " Нажмите, чтобы повторить сейчас."
                        MouseArea {
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: sidebar.view.retry_folder_sync()
                            ToolTip.visible: containsMouse
                            ToolTip.delay: 500
                            ToolTip.text: sidebar.view.folderSyncError + " Нажмите, чтобы повторить сейчас."
                        }
                    }
                    Rectangle {
                        objectName: "folder-new"
                        width: 26
                        height: 26
                        radius: 13
                        color: Theme.control
                        Accessible.name: "Создать папку"
                        Icon {
                            anchors.centerIn: parent
                            name: "plus"
                            size: 12
                            stroke: 1.5
                            colour: Theme.text_secondary
                        }
                        MouseArea {
                            anchors.fill: parent
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onClicked: sidebar.view.open_folder_dialog_create()
                            ToolTip.visible: containsMouse
                            ToolTip.delay: 500
                            ToolTip.text: "Создать папку"
                        }
                    }
                }
            }
            Flow {
                objectName: "folder-tabs"
                visible: sidebar.view.folders.length > 0
                width: parent.width
                spacing: 6
                Repeater {
                    model: sidebar.view.folders
                    delegate: FolderTab {
                        required property var modelData
                        folderId: modelData.id
                        name: modelData.name
                        countText: modelData.countText
                        selected: modelData.selected
                        view: sidebar.view  // qmllint disable unqualified
                    }
                }
            }
        }
    }

    // The list area: exactly one of search panel, room list, note, empty state or placeholders.
    Item {
        id: listArea
        anchors {
            left: parent.left
            right: parent.right
            top: header.bottom
            topMargin: 12
            bottom: parent.bottom
        }
        clip: true

        readonly property string content: sidebar.view.query !== "" ? "search" : sidebar.view.visibleCount > 0 ? "rooms" : sidebar.view.roomsLoaded && sidebar.view.roomCount > 0 ? "note" : sidebar.view.roomsLoaded ? "empty" : "loading"

        // Until the search panel is built, the room matches stand in for it.
        Column {
            objectName: "global-search"
            visible: listArea.content === "search"
            x: 18
            width: parent.width - 36
            spacing: 6
            KLabel {
                text: "Поиск по сообщениям появится здесь; ниже — чаты с этим названием."
                width: parent.width
                wrapMode: Text.WordWrap
                size: 12
                colour: Theme.text_muted
            }
        }

        ListView {
            id: list
            objectName: "rooms"
            visible: listArea.content === "rooms" || (listArea.content === "search" && count > 0)
            anchors {
                fill: parent
                topMargin: listArea.content === "search" ? 40 : 2
                leftMargin: 10
                rightMargin: 10
            }
            bottomMargin: 14
            model: sidebar.view.rooms
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            delegate: RoomRow {
                view: sidebar.view  // qmllint disable unqualified
                width: list.width  // qmllint disable unqualified
            }
        }

        Item {
            objectName: "empty-note"
            visible: listArea.content === "note"
            width: parent.width
            height: 80
            KLabel {
                objectName: "empty-note-text"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 30
                text: sidebar.view.emptyNote
                size: 13
                colour: Theme.text_muted
            }
        }

        Column {
            objectName: "empty-state"
            visible: listArea.content === "empty"
            x: 18
            y: 48
            width: parent.width - 36
            spacing: 8
            KLabel {
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Здесь пока пусто"
                size: 15
                weight: 600
            }
            KLabel {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                lineHeightMode: Text.FixedHeight
                lineHeight: 17
                text: "Начните личный чат или создайте комнату. Приглашения тоже появятся здесь."
                size: 12.5
                colour: Theme.text_muted
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 8
                spacing: 8
                Repeater {
                    model: [{
                            "id": "empty-dm",
                            "label": "Новый чат",
                            "room": false
                        }, {
                            "id": "empty-room",
                            "label": "Комната",
                            "room": true
                        }]
                    delegate: Rectangle {
                        id: button
                        required property var modelData
                        objectName: modelData.id
                        height: 32
                        width: buttonLabel.implicitWidth + 24
                        radius: 9
                        color: modelData.room ? Theme.control : Theme.accent
                        KLabel {
                            id: buttonLabel
                            anchors.centerIn: parent
                            text: button.modelData.label
                            size: 12.5
                            weight: 600
                            colour: button.modelData.room ? Theme.text : Theme.on_accent
                        }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: sidebar.view.open_new_chat(button.modelData.room)  // qmllint disable unqualified
                        }
                    }
                }
            }
        }

        Column {
            objectName: "loading-rows"
            visible: listArea.content === "loading"
            x: 10
            y: 10
            width: parent.width - 20
            spacing: 6
            Repeater {
                model: [[0.62, 0.88], [0.48, 0.70], [0.70, 0.80], [0.40, 0.64], [0.58, 0.90], [0.52, 0.72], [0.66, 0.84], [0.44, 0.60]]
                delegate: SkeletonRoomRow {
                    required property var modelData
                    required property int index
                    width: parent.width
                    opacity: 1 - 0.1 * index
                    upper: modelData[0]
                    lower: modelData[1]
                }
            }
        }
    }
}
