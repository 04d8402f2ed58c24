import QtQuick
import Kivo.Ui

// A figure in a settings card: the label on the left, the value on the right, a line above.
Item {
    id: row
    property string label
    property string value

    implicitHeight: caption.implicitHeight + 24

    Rectangle {
        width: parent.width
        height: 1
        color: Theme.border
    }
    KLabel {
        id: caption
        anchors {
            left: parent.left
            leftMargin: 14
            right: figure.left
            verticalCenter: parent.verticalCenter
        }
        text: row.label
        size: Theme.fontText
        ellipsis: true
    }
    KLabel {
        id: figure
        objectName: row.objectName + "-value"
        anchors {
            right: parent.right
            rightMargin: 14
            verticalCenter: parent.verticalCenter
        }
        text: row.value
        size: Theme.fontBody
        colour: Theme.text_muted
    }
}
