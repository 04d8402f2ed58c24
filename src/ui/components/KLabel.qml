import QtQuick
import Kivo.Ui

// One line or block of text at a size, weight and colour. Always plain text: names and messages
// from other people must never be read as markup.
Text {
    property real size: 14
    property int weight: 400
    property color colour: Theme.text
    property bool ellipsis: false

    textFormat: Text.PlainText
    color: colour
    font.family: Theme.uiFont
    font.pointSize: size * 0.75  // px at 96 dpi: pixel sizes are whole numbers only
    font.weight: weight
    elide: ellipsis ? Text.ElideRight : Text.ElideNone
    maximumLineCount: ellipsis ? 1 : undefined
}
