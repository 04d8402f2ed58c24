import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// One theme to choose: its miniature (light and dark halves for the system's) and its label.
KButton {
    id: card
    required property SettingsDialogController controller
    required property int mode
    readonly property bool selected: card.controller.theme === card.mode

    implicitHeight: column.implicitHeight
    Accessible.checkable: true
    Accessible.checked: selected

    // qmllint disable deferred-property-id
    contentItem: Column {
        id: column
        spacing: 8
        Rectangle {
            id: box
            width: card.width
            height: 86
            radius: 10
            color: "transparent"
            clip: true
            Row {
                anchors.fill: parent
                Item {
                    width: card.mode === SettingsDialogController.Auto ? parent.width / 2 : parent.width
                    height: parent.height
                    clip: true
                    ThemeMiniature {
                        width: card.mode === SettingsDialogController.Auto ? 220 : parent.width
                        height: parent.height
                        colours: card.controller.miniature(card.mode === SettingsDialogController.Dark)
                    }
                }
                ThemeMiniature {
                    visible: card.mode === SettingsDialogController.Auto
                    width: parent.width / 2
                    height: parent.height
                    colours: card.controller.miniature(true)
                }
            }
            Rectangle {
                objectName: card.objectName + "-frame"
                anchors.fill: parent
                radius: 10
                color: "transparent"
                border.width: card.selected ? 2 : 1
                border.color: card.selected ? Theme.accent : Theme.border
            }
            FocusRing {
                shown: card.visualFocus
            }
        }
        KLabel {
            anchors.horizontalCenter: parent.horizontalCenter
            text: card.text
            size: Theme.fontBody
            weight: card.selected ? 600 : 500
        }
    }
    background: null
    onClicked: card.controller.choose_theme(card.mode)
}
