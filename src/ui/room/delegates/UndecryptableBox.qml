import QtQuick
import Kivo.Ui

// A message this device has no key for: a bordered box with a warning disc and why.
Item {
    id: root

    property string itemId

    implicitHeight: box.height

    Rectangle {
        id: box

        objectName: "marker-" + root.itemId
        width: Math.min(520, root.width)
        height: texts.implicitHeight + 20
        radius: 10
        color: "transparent"
        border.width: 1
        border.color: Theme.border

        Rectangle {
            id: disc

            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: 22
            height: 22
            radius: 11
            color: Theme.warning_bg

            KLabel {
                anchors.centerIn: parent
                text: "!"
                size: 11
                weight: 700
                colour: Theme.warning_text
            }
        }
        Column {
            id: texts

            anchors.left: disc.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            KLabel {
                objectName: "undecryptable-title-" + root.itemId
                width: parent.width
                text: "Не удалось расшифровать сообщение"
                size: 13
                weight: 500
                wrapMode: Text.Wrap
            }
            KLabel {
                objectName: "undecryptable-reason-" + root.itemId
                width: parent.width
                text: "Ключ от отправителя ещё не получен"
                size: 12
                colour: Theme.text_muted
                wrapMode: Text.Wrap
            }
        }
    }
}
