import QtQuick
import Kivo.Ui

// A search excerpt with its matched words highlighted, at most `maxLines` lines, "…" where cut.
Item {
    id: snippet
    property var pieces: []  // [{ text, matched }]
    property string plainText
    property int maxLines: 2
    // What the snippet is drawn on: the "…" at a cut covers the text in this colour.
    property color backdrop: Theme.bg

    // Rich text ignores a line limit: the item is cut to the lines instead.
    readonly property bool cut: body.implicitHeight > maxLines * 17 + 1
    implicitHeight: Math.min(body.implicitHeight, maxLines * 17)
    height: implicitHeight
    clip: true

    Text {
        id: body
        width: parent.width
        textFormat: Text.RichText
        text: Kit.snippetHtml(snippet.pieces, snippet.plainText, Theme.text, Theme.highlight)
        wrapMode: Text.Wrap
        color: Theme.text_secondary
        font.family: Theme.uiFont
        font.pointSize: 12.5 * 0.75  // 12.5 px: pixel sizes are whole numbers only
        lineHeight: 17
        lineHeightMode: Text.FixedHeight
    }
    // Rich text cannot elide by itself: mark the cut at the end of the last shown line.
    Rectangle {
        visible: snippet.cut
        anchors {
            right: parent.right
            bottom: parent.bottom
        }
        width: more.implicitWidth + 4
        height: 17
        color: snippet.backdrop
        Text {
            id: more
            anchors.right: parent.right
            text: "…"
            color: Theme.text_secondary
            font.family: Theme.uiFont
            font.pointSize: 12.5 * 0.75  // 12.5 px: pixel sizes are whole numbers only
        }
    }
}
