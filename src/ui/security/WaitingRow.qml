import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// An activity line: three still dots and what is being waited for.
Rectangle {
    id: waitingRow
    property string text

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 28
    radius: 12
    color: Theme.surface

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12
        Row {
            spacing: 4
            Repeater {
                model: [1.0, 0.6, 0.3]
                Rectangle {
                    required property real modelData
                    width: 6
                    height: 6
                    radius: 3
                    color: Theme.accent
                    opacity: modelData
                }
            }
        }
        KLabel {
            objectName: "waiting-text"
            Layout.fillWidth: true
            text: waitingRow.text
            size: 13
            colour: Theme.text_secondary
            wrapMode: Text.WordWrap
        }
    }
}
