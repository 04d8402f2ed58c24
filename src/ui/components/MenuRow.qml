import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// One row of a popup menu; a checked row shows a check mark and never the "more" arrow. A menu
// item to assistive technology; otherwise pressed like every KButton.
T.MenuItem {
    id: row
    property string label
    property string trailing
    property bool danger: false
    property bool hasMore: false

    text: label
    implicitHeight: Theme.menuRowHeight
    implicitWidth: 200
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    Accessible.name: text
    Keys.onReturnPressed: row.clicked()
    Keys.onEnterPressed: row.clicked()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    KLabel {
        anchors {
            left: parent.left
            leftMargin: Theme.paddingSmall
            right: tail.left
            rightMargin: Theme.gap
            verticalCenter: parent.verticalCenter
        }
        text: row.label
        size: Theme.fontBody
        ellipsis: true
        colour: row.danger ? Theme.danger : Theme.text
    }
    Row {
        id: tail
        anchors {
            right: parent.right
            rightMargin: Theme.paddingSmall
            verticalCenter: parent.verticalCenter
        }
        spacing: Theme.gap
        Icon {
            visible: row.checked
            name: "check"
            size: 13
            stroke: 1.7
            colour: Theme.accent_strong
        }
        KLabel {
            visible: !row.checked && row.hasMore
            text: row.trailing
            size: Theme.fontSmall
            colour: Theme.text_muted
        }
        KLabel {
            visible: !row.checked && row.hasMore
            text: "›"
            size: Theme.fontSize
            colour: Theme.text_muted
        }
    }

    background: Rectangle {
        radius: Theme.radiusMenuRow
        color: row.hovered || row.visualFocus ? Theme.hover : "transparent"
    }
}
