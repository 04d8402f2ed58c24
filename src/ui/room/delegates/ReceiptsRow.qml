import QtQuick
import Kivo.Ui

// Who has read up to this message: up to five overlapping avatars and a line of names.
Row {
    id: receipts

    property var readers: []
    property string line

    height: 26
    spacing: 7

    Item {
        objectName: "receipts-avatars"
        anchors.verticalCenter: parent.verticalCenter
        width: (Math.min(receipts.readers.length, 5) - 1) * 14 + 23
        height: 23

        Repeater {
            model: receipts.readers.slice(0, 5)

            delegate: Rectangle {
                required property var modelData
                required property int index

                x: index * 14
                width: 23
                height: 23
                radius: 11.5
                color: Theme.bg

                Avatar {
                    anchors.centerIn: parent
                    name: parent.modelData.name
                    identity: parent.modelData.userId
                    image: parent.modelData.avatar
                    size: 20
                    fontSize: 8
                }
            }
        }
    }
    KLabel {
        objectName: "receipts-line"
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, receipts.width - x)
        text: receipts.line
        size: 11.5
        weight: 500
        ellipsis: true
        colour: Theme.text_muted
    }
}
