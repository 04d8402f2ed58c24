import QtQuick
import Kivo.Ui
import Kivo.Ui.Emoji

// A pack's name (29 high) or a row of 4 equal cells (80 high) with sticker tiles "st<row>-<column>".
Item {
    id: row
    required property EmojiPickerController view
    required property int index
    required property bool isHeader
    required property string title
    required property var images
    required property var bodies

    height: isHeader ? 29 : 80

    KLabel {
        visible: row.isHeader
        x: 4
        width: parent.width - 4
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        text: row.title
        size: 11
        weight: 600
        colour: Theme.text_muted
        ellipsis: true
    }
    Row {
        id: cells
        visible: !row.isHeader
        width: parent.width
        spacing: 4
        // Qt 6.4's qmllint does not know that a delegate declared here sees this file's ids.
        // qmllint disable unqualified
        Repeater {
            model: row.isHeader ? 0 : row.images.length
            Item {
                id: cell
                required property int index
                width: (cells.width - 3 * cells.spacing) / 4
                height: 76
                KButton {
                    id: tile
                    objectName: "st" + row.index + "-" + cell.index
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 76
                    height: 76
                    text: row.bodies[cell.index]
                    onClicked: row.view.on_sticker_click(row.index, cell.index)
                    KToolTip {
                        shown: tile.hovered
                        text: tile.text
                    }
                    background: Rectangle {
                        radius: 8
                        color: tile.hovered ? Theme.tint_05 : "transparent"
                    }
                    Image {
                        anchors.centerIn: parent
                        width: 66
                        height: 66
                        source: row.images[cell.index]
                        sourceSize.width: 66
                        sourceSize.height: 66
                        fillMode: Image.PreserveAspectFit
                        asynchronous: true
                        visible: status === Image.Ready
                    }
                }
            }
        }
    }
}
