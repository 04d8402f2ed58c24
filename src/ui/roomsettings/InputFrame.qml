import QtQuick
import Kivo.Ui

// The box around a text input of the room edit dialog: a danger border for a refused value and
// 0.6 opacity for a field the user may not change.
Rectangle {
    id: frame
    property bool editable: true
    property bool error: false
    property real leftInset: 0
    default property alias content: holder.data

    implicitHeight: holder.childrenRect.height + 20
    radius: 10
    color: Theme.input_bg
    border.width: 1
    border.color: error ? Theme.danger : Theme.input_border
    opacity: editable ? 1 : 0.6
    Item {
        id: holder
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            leftMargin: 14 - frame.leftInset
            rightMargin: 14
            topMargin: 10
        }
        height: childrenRect.height
    }
}
