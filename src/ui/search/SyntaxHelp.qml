import QtQuick
import Kivo.Ui
import Kivo.Ui.Search

// What the query can say, shown while there is nothing to search.
Column {
    id: help
    required property MessageSearch search

    objectName: "search-help"
    spacing: 7
    Repeater {
        model: help.search.syntaxHelp
        delegate: Row {
            id: helpRow
            required property var modelData
            spacing: 8
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: helpRow.modelData.operand
                size: 11.5
                font.family: Theme.monoFont
                colour: Theme.text_secondary
            }
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: helpRow.modelData.description
                size: 12
                colour: Theme.text_muted
            }
        }
    }
}
