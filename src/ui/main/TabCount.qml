import QtQuick
import Kivo.Ui

// The small count of a tab; inverted on the selected tab.
Rectangle {
    id: badge
    property string text
    property bool selected: false

    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    height: 16
    width: Math.max(16, label.implicitWidth + 8)
    radius: 8
    color: selected ? Theme.bg : Theme.badge_muted

    KLabel {
        id: label
        anchors.centerIn: parent
        text: badge.text
        size: 10.5
        weight: 600
        colour: badge.selected ? Theme.text : Theme.on_badge_muted
    }
}
