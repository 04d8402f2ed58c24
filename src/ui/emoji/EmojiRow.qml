import QtQuick
import Kivo.Ui
import Kivo.Ui.Emoji

// One item of the emoji list, 38 high: a section title or 8 equal cells of which the first hold
// emoji buttons "e<row>-<column>".
Item {
    id: row
    required property EmojiPickerController view
    required property int index
    required property bool isHeader
    required property string title
    required property var emoji
    required property var selected
    // A keystroke changes what the rows show, not how many cells they have: the eight cells stay
    // and only their text changes, so no item is made or destroyed while typing.
    readonly property int count: isHeader ? 0 : emoji.length

    height: 38

    KLabel {
        visible: row.isHeader
        x: 4
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        text: row.title
        size: 11
        weight: 600
        colour: Theme.text_muted
    }
    Row {
        id: cells
        visible: !row.isHeader
        width: parent.width
        spacing: 2
        // Qt 6.4's qmllint does not know that a delegate declared here sees this file's ids.
        // qmllint disable unqualified
        Repeater {
            model: 8
            Item {
                id: cell
                required property int index
                readonly property bool filled: cell.index < row.count
                width: (cells.width - 7 * cells.spacing) / 8
                height: 36
                KButton {
                    objectName: cell.filled ? "e" + row.index + "-" + cell.index : ""
                    visible: cell.filled
                    width: 36
                    height: 36
                    text: cell.filled ? row.emoji[cell.index] : ""
                    onClicked: row.view.on_emoji_click(row.index, cell.index)
                    background: Rectangle {
                        radius: 8
                        color: cell.filled && row.selected[cell.index] ? Theme.highlight : parent.hovered ? Theme.tint_05 : "transparent"
                    }
                    EmojiGlyph {
                        anchors.fill: parent
                        text: parent.text
                        pixelSize: 22
                    }
                }
            }
        }
    }
}
