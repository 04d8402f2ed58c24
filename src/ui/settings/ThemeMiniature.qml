import QtQuick

// A small picture of the main window in one theme's colours.
Row {
    id: mini
    required property var colours

    Rectangle {
        width: mini.width * 0.34
        height: mini.height
        color: mini.colours.sidebar
        Column {
            x: 7
            y: 10
            width: parent.width - 14
            spacing: 5
            Repeater {
                model: [1, 0.6, 1]
                delegate: Rectangle {
                    required property real modelData
                    width: (parent ? parent.width : 0) * modelData
                    height: 6
                    radius: 3
                    color: mini.colours.bar // qmllint disable unqualified
                }
            }
        }
    }
    Rectangle {
        width: mini.width * 0.66
        height: mini.height
        color: mini.colours.card
        Column {
            x: 10
            width: parent.width - 20
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            spacing: 5
            Rectangle {
                width: parent.width * 0.65
                height: 6
                radius: 3
                color: mini.colours.bar
            }
            Rectangle {
                width: parent.width * 0.4
                height: 6
                radius: 3
                color: mini.colours.accent
            }
        }
    }
}
