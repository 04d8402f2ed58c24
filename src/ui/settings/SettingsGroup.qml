import QtQuick
import Kivo.Ui

// A titled card of rows: the muted heading, then the rows in a bordered, rounded frame.
Column {
    id: group
    property string title
    default property alias rows: body.data

    spacing: 8

    KLabel {
        text: group.title
        size: Theme.fontSmall
        weight: 600
        colour: Theme.text_muted
    }
    Rectangle {
        width: group.width
        height: body.implicitHeight
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Theme.border
        clip: true
        Column {
            id: body
            width: parent.width
        }
    }
}
