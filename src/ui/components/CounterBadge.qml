import QtQuick
import Kivo.Ui

Rectangle {
    id: badge
    property string text
    property bool highlighted: false

    height: 20
    width: Math.max(20, label.implicitWidth + 12)
    radius: height / 2
    color: highlighted ? Theme.accent : Theme.badge_muted

    KLabel {
        id: label
        anchors.centerIn: parent
        text: badge.text
        size: 11
        weight: 600
        colour: badge.highlighted ? Theme.on_accent : Theme.on_badge_muted
    }
}
