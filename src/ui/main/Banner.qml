import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// One banner at the top of the room area: a dot, the bold title with its body, the action.
Rectangle {
    id: banner
    required property MainViewController view
    required property var entry

    objectName: "banner-" + entry.id
    width: parent ? parent.width : 0
    height: Math.max(text.implicitHeight, 16) + 18
    color: Theme.warning_bg

    Rectangle {
        id: dot
        x: 20
        anchors.verticalCenter: parent.verticalCenter
        width: 7
        height: 7
        radius: 3.5
        color: Theme.warning_text
    }
    Text {
        id: text
        objectName: "banner-" + banner.entry.id + "-text"
        readonly property string plain: banner.entry.title + banner.entry.body
        anchors {
            left: dot.right
            leftMargin: 10
            right: actions.left
            rightMargin: 10
            verticalCenter: parent.verticalCenter
        }
        // Built from escaped texts by the controller.
        textFormat: Text.RichText
        text: banner.entry.html
        wrapMode: Text.WordWrap
        color: Theme.warning_text
        font.family: Theme.uiFont
        font.pointSize: Theme.fontLabel * 0.75
    }
    Row {
        id: actions
        anchors {
            right: parent.right
            rightMargin: 158
            verticalCenter: parent.verticalCenter
        }
        spacing: 10
        KButton {
            id: actionButton
            objectName: banner.entry.actionName
            visible: banner.entry.action !== MainViewController.None
            width: actionLabel.implicitWidth
            height: actionLabel.implicitHeight
            text: banner.entry.actionLabel
            // Later: the action may take this banner, and this button, away.
            onClicked: {
                const view = banner.view;
                const chosen = banner.entry.action;
                Qt.callLater(() => view.banner_action(chosen));
            }
            background: Item {
                FocusRing {
                    radius: 2
                    shown: actionButton.visualFocus
                }
            }
            KLabel {
                id: actionLabel
                text: banner.entry.actionLabel
                size: Theme.fontLabel
                weight: 600
                font.underline: true
                colour: Theme.warning_text
            }
        }
        KButton {
            id: dismiss
            objectName: "verify-dismiss"
            visible: banner.entry.dismiss
            width: 14
            height: 14
            text: "Скрыть"
            onClicked: {
                const view = banner.view;
                Qt.callLater(() => view.banner_action(MainViewController.VerifyDismiss));
            }
            background: Item {
                FocusRing {
                    radius: 7
                    shown: dismiss.visualFocus
                }
            }
            Icon {
                anchors.centerIn: parent
                name: "xmark"
                size: 10
                stroke: 1.8
                colour: Theme.warning_text
            }
        }
    }
}
