import QtQuick
import Kivo.Ui

// A block of monospace lines that are clipped, never wrapped.
Rectangle {
    id: block
    property string text

    width: Math.min(520, lines.implicitWidth + 28)
    height: lines.implicitHeight + 22
    radius: 10
    color: Theme.code_bg
    clip: true

    Column {
        id: lines
        x: 14
        y: 11
        Repeater {
            model: block.text.split("\n")
            Text {
                required property string modelData
                text: modelData
                textFormat: Text.PlainText
                wrapMode: Text.NoWrap
                color: Theme.text
                font.family: Theme.monoFont
                font.pointSize: 12.5 * 0.75  // 12.5 px: pixel sizes are whole numbers only
                lineHeight: 20
                lineHeightMode: Text.FixedHeight
            }
        }
    }
}
