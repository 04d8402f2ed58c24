import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// One emoji of the comparison with its name under it.
Rectangle {
    id: tile
    property string symbol
    property string name

    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: column.implicitHeight + 24
    radius: 12
    color: Theme.surface

    Column {
        id: column
        anchors.centerIn: parent
        width: parent.width - 8
        spacing: 6
        KLabel {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: tile.symbol
            size: 30
        }
        KLabel {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: tile.name
            size: 11.5
            colour: Theme.text_secondary
            wrapMode: Text.WordWrap
        }
    }
}
