import QtQuick
import Kivo.Ui
import Kivo.Ui.Emoji

// Search box, category strip (while the search is empty), divider and the virtual emoji list.
FocusScope {
    id: face
    required property EmojiPickerController view

    Column {
        anchors.fill: parent

        Item {
            width: parent.width
            height: box.height + topPadding + 8
            readonly property real topPadding: face.view.hasTabs ? 8 : 10
            Rectangle {
                id: box
                x: 10
                y: parent.topPadding
                width: parent.width - 20
                height: 32
                radius: 8
                color: Theme.input_bg
                border.width: 1
                border.color: Theme.input_border
                Icon {
                    id: glyph
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    name: "search"
                    size: 13
                    stroke: 1.6
                    colour: Theme.text_muted
                }
                TextInput {
                    id: search
                    objectName: "emoji-search"
                    activeFocusOnTab: true
                    anchors {
                        left: glyph.right
                        leftMargin: 8
                        right: parent.right
                        rightMargin: 10
                        verticalCenter: parent.verticalCenter
                    }
                    focus: true
                    clip: true
                    color: Theme.text
                    selectionColor: Theme.accent_soft
                    font.family: Theme.uiFont
                    font.pointSize: 13 * 0.75
                    Accessible.role: Accessible.EditableText
                    Accessible.name: face.view.placeholder
                    onTextEdited: face.view.set_search_text(text)
                    onAccepted: face.view.on_search_enter()
                    KLabel {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: search.text.length === 0
                        text: face.view.placeholder
                        size: 13
                        colour: Theme.text_muted
                    }
                }
            }
        }
        Row {
            id: strip
            visible: face.view.searchEmpty
            x: 6
            width: parent.width - 12
            height: visible ? 35 : 0
            Repeater {
                model: face.view.anchors
                Item {
                    id: cell
                    required property var modelData
                    // qmllint disable unqualified
                    width: strip.width / Math.max(1, face.view.anchors.length)
                    // qmllint enable unqualified
                    height: 29
                    KButton {
                        id: chip
                        objectName: "cat-" + cell.modelData.name
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 29
                        height: 29
                        text: cell.modelData.name
                        // qmllint disable unqualified
                        onClicked: face.view.scroll_to_category(cell.modelData.row)
                        // qmllint enable unqualified
                        background: Rectangle {
                            radius: 8
                            color: chip.hovered ? Theme.tint_05 : "transparent"
                        }
                        Text {
                            anchors.centerIn: parent
                            textFormat: Text.PlainText
                            text: cell.modelData.icon
                            font.pointSize: 15 * 0.75
                        }
                    }
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: Theme.divider
        }
        ListView {
            id: list
            objectName: "emoji"
            visible: face.view.hasRows
            x: 10
            width: parent.width - 20
            height: parent.height - y - 10
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: face.view.rows
            reuseItems: true
            // qmllint disable unqualified
            delegate: EmojiRow {
                width: list.width
                view: face.view
            }
            // qmllint enable unqualified
            Connections {
                target: face.view
                function onScrollRequested(row) {
                    list.positionViewAtIndex(row, ListView.Beginning);
                }
            }
        }
        Item {
            visible: !face.view.hasRows
            width: parent.width
            height: parent.height - y
            KLabel {
                objectName: "emoji-empty"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 40
                text: "Ничего не найдено"
                size: 13
                colour: Theme.text_muted
            }
        }
    }
}
