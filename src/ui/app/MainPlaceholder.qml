import QtQuick
import Kivo.Ui

// Stands in for the main view until it is built.
Item {
    objectName: "main-view"

    Rectangle {
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: 320
        color: Theme.bg_sidebar
    }
    KLabel {
        anchors.centerIn: parent
        text: "Выберите чат"
        colour: Theme.text_muted
    }
}
