import QtQuick
import Kivo.Ui

// One reader of a message: avatar, name, Matrix ID and the receipt time; a click opens the profile.
KButton {
    id: row
    required property var modelData
    required property int index

    objectName: "reader" + index
    text: modelData.name
    implicitHeight: 52

    Avatar {
        id: avatar
        anchors {
            left: parent.left
            leftMargin: 10
            verticalCenter: parent.verticalCenter
        }
        size: 36
        fontSize: 13
        name: row.modelData.name
        identity: row.modelData.userId
        image: row.modelData.avatar
    }
    Column {
        anchors {
            left: avatar.right
            leftMargin: 12
            right: time.left
            rightMargin: 12
            verticalCenter: parent.verticalCenter
        }
        spacing: 2
        NameLabel {
            width: parent.width
            name: row.modelData.name
            size: 13.5
            weight: 500
            ellipsis: true
        }
        KLabel {
            width: parent.width
            text: row.modelData.userId
            size: 11.5
            colour: Theme.text_muted
            font.family: Theme.monoFont
            ellipsis: true
        }
    }
    KLabel {
        id: time
        anchors {
            right: parent.right
            rightMargin: 10
            verticalCenter: parent.verticalCenter
        }
        visible: row.modelData.time !== ""
        width: visible ? implicitWidth : 0
        text: row.modelData.time
        size: 12
        colour: Theme.text_muted
    }

    background: Rectangle {
        radius: 10
        color: row.hovered || row.visualFocus ? Theme.hover : "transparent"
    }
}
