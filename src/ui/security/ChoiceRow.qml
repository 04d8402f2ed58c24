import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// One way to verify: a badge, a title with a subtitle and an arrow.
KButton {
    id: row
    property string badge
    property string title
    property string subtitle

    text: title
    Layout.fillWidth: true
    implicitHeight: implicitContentHeight + topPadding + bottomPadding

    contentItem: RowLayout {
        spacing: 14
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 10
            color: Theme.control
            KLabel {
                anchors.centerIn: parent
                text: row.badge
                size: 10.5
                weight: 600
                colour: Theme.text_secondary
                font.family: Theme.monoFont
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: 2
            KLabel {
                Layout.fillWidth: true
                text: row.title
                size: 14
                weight: 600
                wrapMode: Text.WordWrap
            }
            KLabel {
                Layout.fillWidth: true
                text: row.subtitle
                size: 12.5
                colour: Theme.text_muted
                lineHeight: 17
                lineHeightMode: Text.FixedHeight
                wrapMode: Text.WordWrap
            }
        }
        KLabel {
            text: "→"
            size: 16
            colour: Theme.text_muted
        }
    }
    leftPadding: 16
    rightPadding: 16
    topPadding: 14
    bottomPadding: 14
    background: Rectangle {
        radius: 12
        color: row.hovered ? Theme.hover : "transparent"
        border.width: 1
        border.color: Theme.border
        FocusRing {
            shown: row.visualFocus
        }
    }
}
