import QtQuick
import Kivo.Ui
import Kivo.Ui.Main
import Kivo.Ui.Search

// The sidebar's search panel while there is a query: the rooms whose name matches ("Чаты"), then
// the message hits of the main view's search ("Сообщения").
ListView {
    id: panel
    required property MainViewController view
    readonly property MessageSearch search: view.messageSearch
    // The keyboard's entry while the panel has it: the room matches first, then the hits (-1: none).
    property int cursor: -1
    // Set by the header's room rows (the header is a component of its own).
    property int roomCount: 0
    readonly property int entryCount: roomCount + count
    // Up from the first entry hands the keyboard back to the search field.
    signal leftAtTop
    signal openRoomAt(int at)

    function enter() {
        forceActiveFocus();
        if (cursor < 0 && entryCount > 0)
            move(0);
    }
    function move(to) {
        if (to < 0) {
            cursor = -1;
            leftAtTop();
            return;
        }
        if (to >= entryCount)
            return;
        cursor = to;
        if (to < roomCount)
            positionViewAtBeginning();
        else
            positionViewAtIndex(to - roomCount, ListView.Contain);
    }
    function openCursor() {
        if (cursor < 0 || cursor >= entryCount)
            return;
        if (cursor < roomCount) {
            openRoomAt(cursor);
            return;
        }
        const hit = itemAtIndex(cursor - roomCount) as GlobalHitRow;
        if (hit)
            view.open_message_hit(hit.roomId, hit.eventId);
    }

    objectName: "global-search"
    // The view's current item would take the keyboard from it: the entry is `cursor` instead.
    currentIndex: -1
    activeFocusOnTab: true
    Accessible.role: Accessible.List
    Accessible.name: "Результаты поиска"
    Keys.onDownPressed: move(cursor + 1)
    Keys.onUpPressed: move(cursor - 1)
    Keys.onReturnPressed: openCursor()
    Keys.onEnterPressed: openCursor()
    onActiveFocusChanged: {
        if (activeFocus && cursor < 0 && entryCount > 0)
            move(0);
        else if (!activeFocus)
            cursor = -1;
    }
    // A new query can shorten the entries under the cursor.
    onEntryCountChanged: {
        if (cursor >= entryCount)
            cursor = entryCount - 1;
    }
    clip: true
    leftMargin: 10
    rightMargin: 10
    bottomMargin: 14
    boundsBehavior: Flickable.StopAtBounds
    model: search.hits
    delegate: GlobalHitRow {
        view: panel.view  // qmllint disable unqualified
        width: panel.width - 20  // qmllint disable unqualified
        current: panel.activeFocus && panel.cursor === panel.roomCount + index  // qmllint disable unqualified
    }

    // The header and footer are components of their own: they reach the panel by its id.
    // qmllint disable unqualified
    header: Column {
        width: panel.width - 20
        Column {
            visible: panel.view.roomMatches > 0
            width: parent.width
            SearchSectionHeader {
                title: "Чаты"
            }
            Repeater {
                model: panel.view.rooms
                onCountChanged: panel.roomCount = count
                delegate: RoomRow {
                    id: match
                    view: panel.view
                    width: parent.width
                    fromSearch: true
                    current: panel.activeFocus && panel.cursor === index
                    Connections {
                        target: panel
                        function onOpenRoomAt(at: int) {
                            if (at === match.index)
                                match.clicked();
                        }
                    }
                }
            }
            KButton {
                objectName: "more-rooms"
                visible: !panel.view.roomsExpanded && panel.view.roomMatches > 4
                width: parent.width
                height: visible ? moreLabel.implicitHeight + 12 : 0
                text: moreLabel.text
                onClicked: panel.view.expand_room_hits()
                KLabel {
                    id: moreLabel
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Ещё " + (panel.view.roomMatches - 4)
                    size: 12
                    weight: 600
                    colour: Theme.accent
                }
            }
        }
        SearchSectionHeader {
            title: "Сообщения"
            count: panel.search.countText
            busy: panel.search.loading
        }
        KLabel {
            objectName: "search-correction"
            visible: panel.search.correction !== "" || panel.search.refusal !== ""
            x: 10
            width: parent.width - 20
            bottomPadding: 6
            wrapMode: Text.WordWrap
            text: panel.search.refusal !== "" ? panel.search.refusal : "Показаны результаты по запросу «" + panel.search.correction + "»"
            size: 12
            colour: Theme.accent
        }
        KLabel {
            objectName: "index-progress"
            visible: panel.view.indexProgress !== ""
            x: 10
            width: parent.width - 20
            bottomPadding: 8
            wrapMode: Text.WordWrap
            text: panel.view.indexProgress
            size: 11.5
            colour: Theme.text_muted
        }
    }

    footer: Item {
        width: panel.width - 20
        height: more.visible ? more.height : empty.visible ? empty.implicitHeight + 48 : 0
        KButton {
            id: more
            objectName: "hits-more"
            visible: panel.search.hasMore
            width: parent.width
            height: 36
            text: "Показать ещё"
            onClicked: panel.view.more_message_hits()
            KLabel {
                anchors.centerIn: parent
                text: "Показать ещё"
                size: 12
                weight: 600
                colour: Theme.accent
            }
        }
        KLabel {
            id: empty
            objectName: "hits-empty"
            visible: panel.search.hitCount === 0 && !panel.search.loading
            anchors.horizontalCenter: parent.horizontalCenter
            y: 24
            text: panel.search.emptyText
            size: 13
            colour: Theme.text_muted
        }
    }
    // qmllint enable unqualified
}
