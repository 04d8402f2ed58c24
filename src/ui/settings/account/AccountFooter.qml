import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings.Account

// The account's sign-out entry below the section list, visible whichever section is open, and its
// confirmation over the window.
Item {
    id: footer
    required property AccountSettingsController controller

    implicitHeight: entry.implicitHeight

    KButton {
        id: entry
        objectName: "logout"
        width: parent.width
        text: "Выйти из аккаунта"
        implicitHeight: contentItem.implicitHeight + 16
        onClicked: footer.controller.open_sign_out_confirm()
        contentItem: KLabel {
            leftPadding: 10
            rightPadding: 10
            verticalAlignment: Text.AlignVCenter
            text: entry.text
            size: 13
            weight: 500
            colour: Theme.danger
        }
        background: Rectangle {
            radius: 8
            color: entry.hovered ? Theme.hover : "transparent"
            FocusRing {
                shown: entry.visualFocus
            }
        }
    }

    SignOutConfirm {
        controller: footer.controller
        parent: footer.Window.contentItem
        anchors.fill: parent
        z: 1000
    }
}
