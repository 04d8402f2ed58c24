import QtQuick
import Kivo.Ui

// A placeholder message of the first-sync screen.
Item {
    id: row
    property real fraction: 0.5

    height: 40
    Rectangle {
        id: circle
        width: 40
        height: 40
        radius: 20
        color: Theme.tint_07
    }
    Column {
        id: bars
        anchors {
            left: circle.right
            leftMargin: 14
            right: parent.right
            top: parent.top
            topMargin: 4
        }
        spacing: 9
        Rectangle {
            width: 120
            height: 11
            radius: 6
            color: Theme.tint_07
        }
        Rectangle {
            width: bars.width * row.fraction
            height: 11
            radius: 6
            color: Theme.tint_07
        }
    }
}
