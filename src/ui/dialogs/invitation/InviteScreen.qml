import QtQuick
import Kivo.Ui
import Kivo.Ui.Dialogs.Invitation

// The invitation in the room area: the room, who invites, whether it is encrypted, and the three
// answers. Every text and rule is the controller's.
Rectangle {
    id: screen
    required property InviteScreenController controller

    objectName: "invite-screen"
    color: Theme.surface

    Item {
        anchors {
            fill: parent
            topMargin: 68 + 40
            leftMargin: 40
            rightMargin: 40
            bottomMargin: 40
        }

        Column {
            anchors.centerIn: parent
            width: 420
            spacing: 16

            Avatar {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 80
                fontSize: 28
                square: !screen.controller.direct
                name: screen.controller.title
                identity: screen.controller.colourKey
                image: screen.controller.avatarSource
            }

            Column {
                width: parent.width
                spacing: 6
                KLabel {
                    objectName: "invite-header"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.controller.header
                    size: 13
                    colour: Theme.text_muted
                    wrapMode: Text.Wrap
                }
                KLabel {
                    objectName: "invite-title"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.controller.title
                    size: 22
                    weight: 700
                    wrapMode: Text.Wrap
                }
                KLabel {
                    objectName: "invite-body"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: screen.controller.body
                    size: 13.5
                    colour: Theme.text_secondary
                    wrapMode: Text.Wrap
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 19
                }
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8
                Repeater {
                    model: screen.controller.chips
                    delegate: Rectangle {
                        id: chipBox
                        required property string modelData
                        required property int index
                        objectName: "invite-chip-" + chipBox.index
                        width: chip.implicitWidth + 20
                        height: chip.implicitHeight + 6
                        radius: height / 2
                        color: Theme.tint_07
                        KLabel {
                            id: chip
                            anchors.centerIn: parent
                            text: chipBox.modelData
                            size: 12
                            weight: 500
                            colour: Theme.text_secondary
                        }
                    }
                }
            }

            Row {
                width: parent.width
                topPadding: 6
                spacing: 8
                InviteButton {
                    objectName: "invite-decline"
                    width: (parent.width - 8) / 2
                    label: "Отклонить"
                    fill: Theme.tint_07
                    ink: Theme.text
                    busy: screen.controller.busy
                    onClicked: screen.controller.decline(false)
                }
                InviteButton {
                    objectName: "invite-accept"
                    width: (parent.width - 8) / 2
                    label: screen.controller.acceptLabel
                    fill: Theme.accent
                    ink: Theme.on_accent
                    busy: screen.controller.busy
                    onClicked: screen.controller.accept()
                }
            }

            KButton {
                id: ignore
                objectName: "invite-ignore"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: screen.controller.ignoreLabel !== ""
                text: screen.controller.ignoreLabel
                implicitWidth: ignoreText.implicitWidth
                implicitHeight: ignoreText.implicitHeight
                onClicked: screen.controller.decline(true)
                background: Item {
                    FocusRing {
                        radius: 3
                        shown: ignore.visualFocus
                    }
                }
                KLabel {
                    id: ignoreText
                    text: ignore.text
                    size: 13
                    weight: 500
                    colour: Theme.danger
                }
            }

            KLabel {
                objectName: "invite-error"
                width: parent.width
                visible: screen.controller.error !== ""
                horizontalAlignment: Text.AlignHCenter
                text: screen.controller.error
                size: 12.5
                colour: Theme.danger
                wrapMode: Text.Wrap
            }
        }
    }
}
