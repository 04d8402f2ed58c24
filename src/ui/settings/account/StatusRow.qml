import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// A status line of the encryption card: the round badge, the title with its description, and an
// optional button the caller puts in `data`.
Rectangle {
    id: row
    property bool ok
    property string title
    property string description
    property bool divider: false
    default property alias trailing: end.data

    implicitHeight: layout.implicitHeight + 28
    color: "transparent"

    Rectangle {
        visible: row.divider
        width: parent.width
        height: 1
        color: Theme.border
    }

    RowLayout {
        id: layout
        anchors {
            fill: parent
            margins: 14
        }
        spacing: 14
        Rectangle {
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            radius: 14
            color: row.ok ? Theme.success_bg : Theme.warning_bg
            Icon {
                anchors.centerIn: parent
                visible: row.ok
                name: "check"
                size: 12
                stroke: 1.8
                colour: Theme.success_text
            }
            KLabel {
                anchors.centerIn: parent
                visible: !row.ok
                text: "!"
                size: 11
                weight: 700
                colour: Theme.warning_text
            }
        }
        Column {
            Layout.fillWidth: true
            spacing: 2
            KLabel {
                width: parent.width
                text: row.title
                size: 13.5
                weight: 500
            }
            KLabel {
                objectName: row.objectName === "" ? "" : row.objectName + "-text"
                width: parent.width
                text: row.description
                size: 12
                colour: Theme.text_muted
                wrapMode: Text.Wrap
            }
        }
        Row {
            id: end
        }
    }
}
