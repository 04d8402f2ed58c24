import QtQuick
import QtQuick.Window
import Kivo.Ui
import Kivo.Ui.App

// The one main window: frameless, the root view draws its own window buttons.
Window {
    id: window
    required property AppViewController view

    objectName: "main-window"
    width: 1280
    height: 820
    minimumWidth: 900
    minimumHeight: 560
    title: "Kivo"
    flags: Qt.Window | Qt.FramelessWindowHint
    color: Theme.bg

    AppView {
        anchors.fill: parent
        view: window.view
        window: window
    }
}
