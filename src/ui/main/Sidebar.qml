import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// The sidebar: account row, search field, tabs, folder tabs and the list area.
Rectangle {
    id: sidebar
    required property MainViewController view

    function focusSearch() {
        search.forceActiveFocus();
    }
    function focusList() {
        listArea.focusList();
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

        AccountRow {
            width: parent.width
            view: sidebar.view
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
                font.pointSize: Theme.fontBody * 0.75
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                Accessible.name: "Поиск чатов и сообщений"
                onTextEdited: sidebar.view.set_search_text(text)
                Connections {
                    target: sidebar.view
                    function onSearchTextCleared() {
                        search.text = "";
                    }
                }
                onAccepted: sidebar.view.open_first_visible()
                // Down moves into the list, on its first row.
                Keys.onDownPressed: sidebar.focusList()
                // Escape ends the search: the field empties and the room list is back.
                Keys.onEscapePressed: event => {
                    event.accepted = search.text !== "";
                    if (event.accepted) {
                        search.text = "";
                        sidebar.view.set_search_text("");
                    }
                }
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
        SidebarTabs {
            width: parent.width
            view: sidebar.view
        }
    }

    ListArea {
        id: listArea
        view: sidebar.view
        onLeftAtTop: sidebar.focusSearch()
        anchors {
            left: parent.left
            right: parent.right
            top: header.bottom
            topMargin: 12
            bottom: parent.bottom
        }
    }
}
