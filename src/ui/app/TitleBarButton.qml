import QtQuick
import Kivo.Ui

// One window button, 46 x 32. The glyph comes from "Segoe Fluent Icons" where that font exists
// and is drawn with plain shapes elsewhere. Like the system's caption buttons it is no Tab stop.
KButton {
    id: button
    property string kind: "min"  // min, max, restore, close
    property string glyph
    property bool isClose: false

    readonly property color glyphColor: hovered && isClose ? "#ffffff" : Theme.text
    readonly property color color: !hovered ? "transparent" : isClose ? "#c42b1c" : Theme.hover

    width: 46
    height: parent ? parent.height : 32
    focusPolicy: Qt.NoFocus
    pointer: false
    text: kind === "min" ? "Свернуть" : kind === "close" ? "Закрыть" : kind === "max" ? "Развернуть" : "Восстановить"

    background: Rectangle {
        color: button.color
    }

    Text {
        visible: Theme.fluentIcons
        anchors.centerIn: parent
        text: button.glyph
        textFormat: Text.PlainText
        font.family: "Segoe Fluent Icons"
        font.pixelSize: 10
        color: button.glyphColor
    }

    Item {
        visible: !Theme.fluentIcons
        anchors.centerIn: parent
        width: 10
        height: 10

        Rectangle {
            // minimize: a line
            visible: button.kind === "min"
            anchors.centerIn: parent
            width: 10
            height: 1
            color: button.glyphColor
        }
        Rectangle {
            // maximize: a square
            visible: button.kind === "max"
            anchors.fill: parent
            color: "transparent"
            border.width: 1
            border.color: button.glyphColor
        }
        Item {
            // restore: two squares
            visible: button.kind === "restore"
            anchors.fill: parent
            Rectangle {
                x: 2
                y: 0
                width: 8
                height: 8
                color: "transparent"
                border.width: 1
                border.color: button.glyphColor
            }
            Rectangle {
                x: 0
                y: 2
                width: 8
                height: 8
                color: Theme.bg
                border.width: 1
                border.color: button.glyphColor
            }
        }
        Item {
            // close: a cross
            visible: button.kind === "close"
            anchors.fill: parent
            Rectangle {
                anchors.centerIn: parent
                width: 13
                height: 1
                rotation: 45
                antialiasing: true
                color: button.glyphColor
            }
            Rectangle {
                anchors.centerIn: parent
                width: 13
                height: 1
                rotation: -45
                antialiasing: true
                color: button.glyphColor
            }
        }
    }
}
