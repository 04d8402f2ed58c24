import QtQuick
import Kivo.Ui

// Title (and subtitle) of a dialog, with an optional round back button before the title.
Column {
    id: header
    property string title
    property string subtitle
    property bool backButton: false
    signal back

    spacing: backButton ? 20 : 6

    Row {
        spacing: 10
        KButton {
            id: back
            objectName: "dialog-back"
            visible: header.backButton
            width: Theme.smallButtonSize
            height: Theme.smallButtonSize
            text: "Назад"
            onClicked: header.back()
            contentItem: Item {
                Icon {
                    anchors.centerIn: parent
                    name: "chevron-left"
                    size: 14
                    stroke: 1.8
                    colour: Theme.text
                }
            }
            background: Rectangle {
                radius: width / 2
                color: Theme.control
                FocusRing {
                    shown: back.visualFocus
                }
            }
        }
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            text: header.title
            size: header.backButton ? 20 : Theme.fontHeading
            weight: 700
        }
    }
    KLabel {
        visible: header.subtitle !== ""
        width: parent.width
        text: header.subtitle
        size: Theme.fontText
        colour: Theme.text_secondary
        lineHeight: 20
        lineHeightMode: Text.FixedHeight
        wrapMode: Text.Wrap
    }
}
