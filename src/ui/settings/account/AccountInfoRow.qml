import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// One line of the account card: the label in a 140 px column and the value in the monospace font;
// a control the caller adds goes at the end.
Item {
    id: row
    property string label
    property string value
    property bool divider: false
    default property alias trailing: end.data

    implicitHeight: layout.implicitHeight + 24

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
            leftMargin: 14
            rightMargin: 14
            topMargin: 12
            bottomMargin: 12
        }
        spacing: 12
        KLabel {
            Layout.preferredWidth: 140
            text: row.label
            size: 13
            colour: Theme.text_secondary
        }
        KLabel {
            Layout.fillWidth: true
            text: row.value
            size: 12.5
            ellipsis: true
            font.family: Theme.monoFont
        }
        Row {
            id: end
        }
    }
}
