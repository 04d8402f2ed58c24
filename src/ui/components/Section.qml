import QtQuick
import Kivo.Ui

// A titled group of rows (settings, information panels): a small muted heading over a column.
Column {
    id: section
    property string title
    default property alias rows: body.data

    spacing: 8

    KLabel {
        visible: section.title !== ""
        leftPadding: 14
        text: section.title
        size: 12
        weight: 600
        colour: Theme.text_muted
    }
    Column {
        id: body
        width: section.width
    }
}
