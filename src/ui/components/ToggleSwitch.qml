import QtQuick
import Kivo.Ui

Rectangle {
    id: track
    property bool on: false

    width: 36
    height: 20
    radius: 10
    color: on ? Theme.accent : Theme.switch_off

    Rectangle {
        // shadow under the knob
        x: knob.x
        y: knob.y + 1
        width: 16
        height: 16
        radius: 8
        color: Qt.rgba(0, 0, 0, 0.25)
    }
    Rectangle {
        id: knob
        x: track.on ? track.width - width - 2 : 2
        y: 2
        width: 16
        height: 16
        radius: 8
        color: "#ffffff"
    }
}
