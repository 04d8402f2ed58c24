import QtQuick
import Kivo.Ui
import Kivo.Ui.Invite

// Under the list: the notice when our role may not invite, the error line, and the buttons.
Column {
    id: footer
    required property InviteController controller

    bottomPadding: 16
    spacing: 12
    Rectangle {
        width: footer.width
        height: 1
        color: Theme.border
    }
    KLabel {
        objectName: "invite-notice"
        visible: footer.controller.mayInvite === InviteController.No
        x: 20
        width: footer.width - 40
        text: "Ваша роль в этой комнате не позволяет приглашать участников."
        size: 12.5
        colour: Theme.warning_text
        wrapMode: Text.Wrap
    }
    KLabel {
        objectName: "invite-error"
        visible: footer.controller.error !== ""
        x: 20
        width: footer.width - 40
        text: footer.controller.error
        size: 12.5
        colour: Theme.danger
        wrapMode: Text.Wrap
    }
    Row {
        anchors.right: parent.right
        anchors.rightMargin: 20
        spacing: 8
        TextButton {
            objectName: "invite-cancel"
            label: "Отмена"
            variant: "secondary"
            implicitHeight: 38
            fontSize: 13
            onClicked: footer.controller.close()
        }
        TextButton {
            objectName: "invite-send"
            label: footer.controller.sendLabel
            enabled: footer.controller.canSend
            implicitHeight: 38
            fontSize: 13
            onClicked: footer.controller.send_invites()
        }
    }
}
