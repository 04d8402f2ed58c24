import QtQuick
import Kivo.Ui

// A chosen person above the list: the avatar, the name and "×"; a click drops the person.
KButton {
    id: chip
    property string title
    property string identity
    property string image

    text: title
    implicitHeight: 26
    implicitWidth: body.implicitWidth + 12
    background: Rectangle {
        radius: 13
        color: Theme.tint_07
        FocusRing {
            shown: chip.visualFocus
        }
    }
    // Drawn as children, not the deferred content item: the parts refer to each other by id.
    Item {
        anchors.fill: parent
        Row {
            id: body
            x: 3
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            Avatar {
                anchors.verticalCenter: parent.verticalCenter
                size: 20
                fontSize: 9
                name: chip.title
                identity: chip.identity
                image: chip.image
            }
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: chip.title
                size: 12.5
                weight: 500
            }
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: "×"
                size: 14
                colour: Theme.text_muted
            }
        }
    }
}
