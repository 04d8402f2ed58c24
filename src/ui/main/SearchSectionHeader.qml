import QtQuick
import Kivo.Ui

// A section title of the search panel with its count and a busy mark.
Item {
    id: header
    property string title
    property string count
    property bool busy: false

    width: parent ? parent.width : 0
    height: titleLabel.implicitHeight + 16
    Row {
        x: 10
        y: 10
        spacing: 6
        KLabel {
            id: titleLabel
            text: header.title
            size: 12
            weight: 600
            colour: Theme.text_muted
        }
        KLabel {
            visible: header.count !== ""
            text: header.count
            size: 12
            colour: Theme.text_muted
        }
    }
    KLabel {
        visible: header.busy
        anchors.right: parent.right
        anchors.rightMargin: 10
        y: 10
        text: "…"
        size: 12
        colour: Theme.text_muted
    }
}
