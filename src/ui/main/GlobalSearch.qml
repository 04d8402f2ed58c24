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

    objectName: "global-search"
    clip: true
    leftMargin: 10
    rightMargin: 10
    bottomMargin: 14
    boundsBehavior: Flickable.StopAtBounds
    model: search.hits
    delegate: GlobalHitRow {
        view: panel.view  // qmllint disable unqualified
        width: panel.width - 20  // qmllint disable unqualified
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
                delegate: RoomRow {
                    view: panel.view
                    width: parent.width
                    fromSearch: true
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
