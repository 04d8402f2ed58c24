import QtQuick
import Kivo.Ui

// A settings row: title and hint on the left, a switch on the right; the whole row presses.
KButton {
    id: row
    property string title
    property string hint
    property bool on: false
    property bool divider: false

    text: title
    implicitHeight: texts.implicitHeight + 24
    Accessible.description: hint

    Column {
        id: texts
        anchors {
            left: parent.left
            leftMargin: Theme.padding
            right: toggle.left
            rightMargin: Theme.padding
            verticalCenter: parent.verticalCenter
        }
        spacing: 2
        KLabel {
            width: parent.width
            text: row.title
            size: Theme.fontText
            weight: 500
            wrapMode: Text.Wrap
        }
        KLabel {
            width: parent.width
            text: row.hint
            size: Theme.fontSmall
            colour: Theme.text_muted
            wrapMode: Text.Wrap
            visible: text !== ""
        }
    }
    ToggleSwitch {
        id: toggle
        anchors {
            right: parent.right
            rightMargin: Theme.padding
            verticalCenter: parent.verticalCenter
        }
        on: row.on
    }

    background: Rectangle {
        color: row.visualFocus ? Theme.hover : "transparent"
        FocusRing {
            shown: row.visualFocus
            inset: true
        }
        Rectangle {
            visible: row.divider
            anchors {
                left: parent.left
                right: parent.right
                top: parent.top
            }
            height: 1
            color: Theme.border
        }
    }
}
