import QtQuick
import Kivo.Ui
import Kivo.Ui.NewChat

// The direct-chat tab: the search input, then the list with its caption and either the join row,
// the person rows or the empty block, and the error line.
Column {
    id: tab
    required property NewChatController controller

    function focusInput() {
        search.focusInput();
    }

    Item {
        width: parent.width
        height: search.height + 12
        FormInput {
            id: search
            x: 20
            width: parent.width - 40
            height: 42
            inputName: "new-chat-search"
            text: tab.controller.query
            placeholder: tab.controller.searchPlaceholder
            onEdited: text => tab.controller.set_query(text)
            onAccepted: tab.controller.submit()
        }
    }
    Rectangle {
        objectName: "new-chat-results"
        width: parent.width
        height: Math.min(320, list.implicitHeight + 1)
        color: "transparent"
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.border
        }
        Flickable {
            anchors.fill: parent
            anchors.topMargin: 1
            contentHeight: list.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: list
                x: 10
                width: parent.width - 20
                bottomPadding: 12
                KLabel {
                    objectName: "new-chat-caption"
                    topPadding: 12
                    leftPadding: 10
                    bottomPadding: 6
                    text: tab.controller.caption
                    size: 11
                    weight: 600
                    colour: Theme.text_muted
                }
                PersonRow {
                    objectName: "join"
                    visible: tab.controller.listKind === NewChatController.Join
                    width: parent.width
                    initialsOf: "#"
                    title: tab.controller.joinTitle
                    subtitle: "Публичная комната или приглашение"
                    roomStyle: true
                    onClicked: tab.controller.submit()
                }
                Repeater {
                    model: tab.controller.listKind === NewChatController.People ? tab.controller.rows : null
                    delegate: PersonRow {
                        required property int index
                        required property string userId
                        required property string name
                        required property string avatar
                        required property string mark
                        objectName: "person-" + index
                        width: list.width  // qmllint disable unqualified
                        title: name
                        subtitle: userId
                        identity: userId
                        image: avatar
                        note: mark
                        onClicked: tab.controller.choose_person(index)  // qmllint disable unqualified
                    }
                }
                Flow {
                    objectName: "new-chat-empty"
                    visible: tab.controller.listKind === NewChatController.Empty
                    width: parent.width
                    padding: 10
                    topPadding: 18
                    bottomPadding: 18
                    KLabel {
                        text: "Никого не нашли. Введите полный Matrix ID:\u00a0"
                        size: 13
                        colour: Theme.text_muted
                    }
                    KLabel {
                        text: "@имя:сервер"
                        size: 13
                        colour: Theme.text_muted
                        font.family: Theme.monoFont
                    }
                }
                KLabel {
                    objectName: "new-chat-error"
                    visible: tab.controller.error !== ""
                    width: parent.width
                    padding: 10
                    topPadding: 8
                    bottomPadding: 8
                    text: tab.controller.error
                    size: 12.5
                    colour: Theme.danger
                    wrapMode: Text.Wrap
                }
            }
        }
    }
    KLabel {
        objectName: "new-chat-busy"
        visible: tab.controller.busy
        leftPadding: 20
        bottomPadding: 12
        text: "…"
        size: 14
        weight: 700
        colour: Theme.text_muted
    }
}
