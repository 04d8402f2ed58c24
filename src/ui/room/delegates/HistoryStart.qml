import QtQuick
import Kivo.Ui

// The top of the room's history: nothing older exists.
Item {
    required property string itemId

    objectName: "history-start"
    width: ListView.view ? ListView.view.width : 0
    implicitHeight: 24 + label.implicitHeight + 8

    KLabel {
        id: label

        anchors.horizontalCenter: parent.horizontalCenter
        y: 24
        text: "Начало истории"
        size: 12
        weight: 500
        colour: Theme.text_muted
    }
}
