import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The settings dialog over the whole window: the backdrop, the card with the section list on the
// left and the selected section's header and content on the right.
Rectangle {
    id: scrim
    required property SettingsDialogController controller

    objectName: "settings-scrim"
    color: Theme.overlay
    focus: true
    Component.onCompleted: scrim.forceActiveFocus()
    // Escape belongs to the dialog, not to the window's shortcut.
    Keys.onShortcutOverride: event => event.accepted = event.key === Qt.Key_Escape
    Keys.onEscapePressed: scrim.controller.on_escape()

    MouseArea {
        objectName: "settings-outside"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.dismiss()
    }

    Rectangle {
        id: shadow
        anchors.fill: card
        anchors.topMargin: 30
        radius: card.radius
        color: Theme.dialog_shadow
        opacity: 0.5
    }

    DialogCard {
        id: card
        objectName: "settings-card"
        anchors.centerIn: parent
        width: 780
        height: 580
        radius: 14
        clip: true

        // A press inside the card never reaches the backdrop.
        MouseArea {
            anchors.fill: parent
        }

        SettingsNav {
            id: nav
            controller: scrim.controller
            width: 220
            anchors {
                left: parent.left
                top: parent.top
                bottom: parent.bottom
            }
        }

        Item {
            anchors {
                left: nav.right
                right: parent.right
                top: parent.top
                bottom: parent.bottom
            }
            KLabel {
                objectName: "settings-title"
                anchors {
                    left: parent.left
                    leftMargin: 28
                    right: close.left
                    verticalCenter: close.verticalCenter
                }
                text: scrim.controller.sectionTitle
                size: Theme.fontTitle
                weight: 700
                ellipsis: true
            }
            RoundIconButton {
                id: close
                objectName: "settings-close"
                text: "Закрыть"
                iconName: "xmark"
                iconSize: 10
                implicitWidth: 28
                implicitHeight: 28
                y: (64 - height) / 2
                anchors {
                    right: parent.right
                    rightMargin: 18
                }
                background: Rectangle {
                    radius: 14
                    color: Theme.control
                    FocusRing {
                        shown: close.visualFocus
                    }
                }
                onClicked: scrim.controller.dismiss()
            }
            SettingsContent {
                anchors {
                    left: parent.left
                    right: parent.right
                    top: parent.top
                    topMargin: 64
                    bottom: parent.bottom
                }
                controller: scrim.controller
            }
        }
    }
}
