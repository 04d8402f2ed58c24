import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// The sidebar's list area: exactly one of the search panel, the room list, a note, the empty state
// or the loading placeholders, as the controller's `listArea` says.
Item {
    id: listArea
    required property MainViewController view

    // Up from the top of the search results.
    signal leftAtTop
    // Asks the search panel, while it shows, to take the keyboard.
    signal searchWanted

    // The keyboard goes to the list, on its first row when none is current; while a search shows,
    // to its first result.
    function focusList() {
        if (content === MainViewController.Search) {
            searchWanted();
            return;
        }
        list.forceActiveFocus();
        if (list.currentIndex < 0 && list.count > 0)
            list.currentIndex = 0;
    }
    clip: true

    readonly property int content: view.listArea

    Loader {
        active: listArea.content === MainViewController.Search
        anchors.fill: parent
        sourceComponent: GlobalSearch {
            id: panel
            view: listArea.view  // qmllint disable unqualified
            onLeftAtTop: listArea.leftAtTop()  // qmllint disable unqualified
            Connections {
                target: listArea  // qmllint disable unqualified
                function onSearchWanted() {
                    panel.enter();
                }
            }
        }
    }

    ListView {
        id: list
        objectName: "rooms"
        visible: listArea.content === MainViewController.Rooms
        anchors {
            fill: parent
            topMargin: 2
            leftMargin: 10
            rightMargin: 10
        }
        bottomMargin: 14
        model: listArea.view.rooms
        reuseItems: true
        boundsBehavior: Flickable.StopAtBounds
        // Tab reaches the list; arrows move through it and Enter opens the room.
        activeFocusOnTab: true
        keyNavigationEnabled: true
        currentIndex: -1
        Accessible.role: Accessible.List
        Accessible.name: "Чаты"
        onActiveFocusChanged: {
            if (activeFocus && currentIndex < 0 && count > 0)
                currentIndex = 0;
        }
        Keys.onReturnPressed: openCurrent()
        Keys.onEnterPressed: openCurrent()
        // The Menu key or Shift+F10 opens the menu of the row the keyboard is on.
        Keys.onPressed: event => {
            const menuKey = event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier));
            event.accepted = menuKey && currentItem !== null;
            if (event.accepted)
                (currentItem as RoomRow).openMenu();
        }
        function openCurrent() {
            listArea.view.open_row(currentIndex);
        }
        delegate: RoomRow {
            view: listArea.view  // qmllint disable unqualified
            width: list.width  // qmllint disable unqualified
            current: list.activeFocus && list.currentIndex === index  // qmllint disable unqualified
        }
    }

    Item {
        objectName: "empty-note"
        visible: listArea.content === MainViewController.Note
        width: parent.width
        height: 80
        KLabel {
            objectName: "empty-note-text"
            anchors.horizontalCenter: parent.horizontalCenter
            y: 30
            text: listArea.view.emptyNote
            size: 13
            colour: Theme.text_muted
        }
    }

    Column {
        objectName: "empty-state"
        visible: listArea.content === MainViewController.Empty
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
                delegate: KButton {
                    id: button
                    required property var modelData
                    objectName: modelData.id
                    text: modelData.label
                    height: 32
                    width: buttonLabel.implicitWidth + 24
                    onClicked: listArea.view.open_new_chat(button.modelData.room)  // qmllint disable unqualified
                    background: Rectangle {
                        radius: Theme.radiusButton
                        color: button.modelData.room ? Theme.control : Theme.accent
                        FocusRing {
                            shown: button.visualFocus
                        }
                    }
                    KLabel {
                        id: buttonLabel
                        anchors.centerIn: parent
                        text: button.modelData.label
                        size: Theme.fontLabel
                        weight: 600
                        colour: button.modelData.room ? Theme.text : Theme.on_accent
                    }
                }
            }
        }
    }

    Column {
        objectName: "loading-rows"
        visible: listArea.content === MainViewController.Loading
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
