import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// A screen's title with an optional description and an optional round back button before it.
ColumnLayout {
    id: header
    property string title
    property string description
    property string backId
    signal back

    spacing: backId === "" ? 6 : 20

    RowLayout {
        spacing: 10
        Layout.fillWidth: true
        KButton {
            id: backButton
            visible: header.backId !== ""
            objectName: header.backId
            text: "Назад"
            implicitWidth: 30
            implicitHeight: 30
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
                radius: 15
                color: Theme.control
                FocusRing {
                    shown: backButton.visualFocus
                }
            }
        }
        KLabel {
            objectName: "security-title"
            Layout.fillWidth: true
            text: header.title
            size: header.backId === "" ? 22 : 20
            weight: 700
            wrapMode: Text.WordWrap
        }
    }
    KLabel {
        objectName: "security-description"
        visible: header.description !== ""
        Layout.fillWidth: true
        text: header.description
        size: 13.5
        colour: Theme.text_secondary
        lineHeight: 20
        lineHeightMode: Text.FixedHeight
        wrapMode: Text.WordWrap
    }
}
