import QtQuick
import Kivo.Ui

// A loading placeholder of the room list.
Item {
    id: row
    property real upper: 0.5
    property real lower: 0.5

    height: 62
    Rectangle {
        id: circle
        x: 8
        y: 10
        width: 42
        height: 42
        radius: 21
        color: Theme.tint_07
    }
    Column {
        id: bars
        anchors {
            left: circle.right
            leftMargin: 12
            right: parent.right
            rightMargin: 8
            verticalCenter: circle.verticalCenter
        }
        spacing: 8
        Rectangle {
            width: bars.width * row.upper
            height: 11
            radius: 6
            color: Theme.tint_07
        }
        Rectangle {
            width: bars.width * row.lower
            height: 9
            radius: 5
            color: Theme.tint_07
        }
    }
}
