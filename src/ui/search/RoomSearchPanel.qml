import QtQuick
import Kivo.Ui
import Kivo.Ui.Search

// The in-room search on the right of the room screen: title and close button, the input, the
// filters, the status line, then the hits (or the syntax help while nothing is searched).
Rectangle {
    id: panel
    required property MessageSearch search
    signal closeRequested
    signal hitChosen(string eventId)

    function focusInput() {
        input.forceActiveFocus();
    }

    objectName: "room-search"
    width: 300
    color: Theme.panel
    Component.onCompleted: input.forceActiveFocus()

    Rectangle {
        width: 1
        height: parent.height
        color: Theme.divider
    }
    Item {
        id: header
        width: parent.width
        height: 68
        KLabel {
            x: 18
            anchors.verticalCenter: parent.verticalCenter
            text: "Поиск в чате"
            size: 14
            weight: 600
        }
        RoundIconButton {
            objectName: "search-close"
            anchors {
                right: parent.right
                rightMargin: 152
                verticalCenter: parent.verticalCenter
            }
            iconName: "xmark"
            Accessible.name: "Закрыть поиск"
            onClicked: panel.closeRequested()
        }
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.divider
        }
    }
    Column {
        id: controls
        anchors {
            top: header.bottom
            left: parent.left
            right: parent.right
            topMargin: 12
            leftMargin: 14
            rightMargin: 14
        }
        spacing: 8
        Rectangle {
            width: parent.width
            height: 36
            radius: 9
            color: Theme.input_bg
            border.color: Theme.input_border
            KTextField {
                id: input
                objectName: "room-search-input"
                anchors.fill: parent
                leftPadding: 11
                rightPadding: 11
                placeholderText: "Слово или фраза"
                onTextChanged: panel.search.set_query(text)
                Keys.onReturnPressed: step()
                Keys.onEnterPressed: step()
                function step() {
                    const eventId = panel.search.step_selection(1);
                    if (eventId !== "")
                        panel.hitChosen(eventId);
                }
            }
        }
        SearchFilters {
            width: parent.width
            search: panel.search
        }
        KLabel {
            objectName: "room-search-status"
            width: parent.width
            text: panel.search.statusLine
            size: 12
            colour: Theme.text_muted
            wrapMode: Text.WordWrap
        }
        KLabel {
            visible: panel.search.correction !== "" || panel.search.refusal !== ""
            width: parent.width
            wrapMode: Text.WordWrap
            text: panel.search.refusal !== "" ? panel.search.refusal : "Показаны результаты по запросу «" + panel.search.correction + "»"
            size: 12
            colour: Theme.accent_strong
        }
    }
    ListView {
        id: hits
        objectName: "room-hits"
        visible: panel.search.searchable
        anchors {
            top: controls.bottom
            bottom: parent.bottom
            left: parent.left
            right: parent.right
            topMargin: 6
            leftMargin: 8
            rightMargin: 8
        }
        clip: true
        bottomMargin: 14
        boundsBehavior: Flickable.StopAtBounds
        model: panel.search.hits
        delegate: HitRow {
            width: hits.width  // qmllint disable unqualified
            onClicked: {
                panel.search.select(eventId);  // qmllint disable unqualified
                panel.hitChosen(eventId);  // qmllint disable unqualified
            }
        }
        footer: KButton {
            objectName: "room-hits-more"
            visible: panel.search.hasMore  // qmllint disable unqualified
            width: hits.width  // qmllint disable unqualified
            height: visible ? 36 : 0
            text: "Показать ещё"
            onClicked: panel.search.load_more()  // qmllint disable unqualified
            KLabel {
                anchors.centerIn: parent
                text: "Показать ещё"
                size: 12
                weight: 600
                colour: Theme.accent_strong
            }
        }
    }
    SyntaxHelp {
        visible: !panel.search.searchable
        anchors {
            top: controls.bottom
            left: parent.left
            topMargin: 10
            leftMargin: 14
        }
        search: panel.search
    }
}
