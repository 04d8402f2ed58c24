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
    font.pixelSize: size
    font.weight: weight
    elide: ellipsis ? Text.ElideRight : Text.ElideNone
    maximumLineCount: ellipsis ? 1 : undefined
}
