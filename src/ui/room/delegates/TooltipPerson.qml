import QtQuick
import Kivo.Ui

// One person in a reaction tooltip: a small avatar and the name.
Row {
    id: person

    property string name
    property string userId

    spacing: 8

    Avatar {
        name: person.name
        identity: person.userId
        size: 22
        fontSize: 9
    }
    KLabel {
        anchors.verticalCenter: parent.verticalCenter
        text: person.name
        size: 12.5
        weight: 500
        ellipsis: true
    }
}
