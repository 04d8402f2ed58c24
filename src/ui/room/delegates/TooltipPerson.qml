import QtQuick
import Kivo.Ui

// One person in a reaction tooltip: a small avatar and the name.
Row {
    id: person

    property string name
    property string userId
    property string avatar

    spacing: 8

    Avatar {
        name: person.name
        identity: person.userId
        image: person.avatar
        size: 22
        fontSize: 9
    }
    NameLabel {
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, 186)
        name: person.name
        size: 12.5
        weight: 500
        ellipsis: true
    }
}
