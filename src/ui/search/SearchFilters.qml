import QtQuick
import Kivo.Ui
import Kivo.Ui.Search

// The kind tabs on the left and the sort toggle at the right end.
Item {
    id: filters
    required property MessageSearch search

    implicitHeight: Math.max(tabs.implicitHeight, sort.height)
    Row {
        id: tabs
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        Repeater {
            model: filters.search.kindTabs
            delegate: Chip {
                id: tab
                required property var modelData
                objectName: modelData.label
                label: modelData.label
                active: filters.search.kinds === modelData.mask  // qmllint disable unqualified
                onClicked: filters.search.set_kinds(tab.modelData.mask)  // qmllint disable unqualified
            }
        }
    }
    KButton {
        id: sort
        objectName: "search-sort"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 26
        height: 26
        text: filters.search.byRelevance ? "Сначала самые подходящие" : "Сначала новые"
        onClicked: filters.search.toggle_sort()
        KToolTip {
            shown: sort.hovered
            text: sort.text
        }
        background: Rectangle {
            radius: 13
            color: sort.hovered ? Theme.hover : "transparent"
            FocusRing {
                shown: sort.visualFocus
            }
        }
        KLabel {
            anchors.centerIn: parent
            text: filters.search.byRelevance ? "★" : "◷"
            size: 13
            weight: 500
            colour: filters.search.byRelevance ? Theme.accent_strong : Theme.text_secondary
        }
    }
}
