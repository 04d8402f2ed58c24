import QtQuick
import Kivo.Ui
import Kivo.Ui.Dialogs.Profile

// The profile card over the window: avatar, name, Matrix ID, role, "Написать", the kick or ban
// confirmation and the links. Every rule is the controller's.
Rectangle {
    id: scrim
    required property ProfileCardController controller

    objectName: "profile-scrim"
    color: Theme.overlay
    focus: true
    Component.onCompleted: write.forceActiveFocus()
    Keys.onEscapePressed: controller.close()

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.close()
    }

    DialogCard {
        id: card
        objectName: "profile-card"
        anchors.centerIn: parent
        width: 400
        height: column.implicitHeight + 48
        radius: 16
        Keys.onEscapePressed: scrim.controller.close()

        // A press inside the card never reaches the scrim.
        MouseArea {
            anchors.fill: parent
        }

        Column {
            id: column
            anchors {
                left: parent.left
                right: parent.right
                top: parent.top
                topMargin: 28
                leftMargin: 24
                rightMargin: 24
            }
            spacing: 16

            Avatar {
                anchors.horizontalCenter: parent.horizontalCenter
                size: 80
                fontSize: 28
                name: scrim.controller.name
                identity: scrim.controller.userId
                image: scrim.controller.avatarSource
            }
            Column {
                width: parent.width
                spacing: 4
                NameLabel {
                    objectName: "profile-name"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    name: scrim.controller.name
                    size: 19
                    weight: 700
                    ellipsis: true
                }
                KLabel {
                    objectName: "profile-id"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: scrim.controller.userId
                    size: 12.5
                    colour: Theme.text_muted
                    font.family: Theme.monoFont
                    ellipsis: true
                }
                KLabel {
                    objectName: "profile-badge"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: scrim.controller.badge !== ""
                    text: scrim.controller.badge
                    size: 12.5
                    colour: Theme.text_secondary
                }
            }
            KButton {
                id: write
                objectName: "profile-write"
                width: parent.width
                implicitHeight: 38
                text: "Написать"
                enabled: !scrim.controller.busy
                onClicked: scrim.controller.write()
                KLabel {
                    anchors.centerIn: parent
                    text: write.text
                    size: 13
                    weight: 600
                    colour: scrim.controller.busy ? Theme.text_muted : Theme.on_accent
                }
                background: Rectangle {
                    radius: 10
                    color: scrim.controller.busy ? Theme.tint_07 : Theme.accent
                    FocusRing {
                        shown: write.visualFocus
                    }
                }
            }
            Loader {
                id: confirm
                width: parent.width
                active: scrim.controller.mayModerate && scrim.controller.pending !== ProfileCardController.None
                visible: active
                sourceComponent: ProfileConfirm {
                    controller: scrim.controller // qmllint disable unqualified
                }
                // The keyboard goes back to "Написать" when the confirmation closes.
                onActiveChanged: if (!active)
                    write.forceActiveFocus()
            }
            KLabel {
                objectName: "profile-error"
                width: parent.width
                visible: scrim.controller.error !== ""
                text: scrim.controller.error
                size: 12.5
                colour: Theme.danger
                wrapMode: Text.Wrap
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 2
                spacing: 18
                ProfileLink {
                    objectName: "kick"
                    visible: scrim.controller.mayModerate
                    text: "Выгнать"
                    colour: Theme.danger
                    onClicked: scrim.controller.kick()
                }
                ProfileLink {
                    objectName: "ban"
                    visible: scrim.controller.mayModerate
                    text: "Забанить"
                    colour: Theme.danger
                    onClicked: scrim.controller.ban()
                }
                ProfileLink {
                    objectName: "copy-id"
                    text: scrim.controller.copied ? "Скопировано" : "Скопировать ID"
                    onClicked: scrim.controller.copy_id()
                }
            }
        }

        KButton {
            id: closeButton
            objectName: "profile-close"
            anchors {
                top: parent.top
                right: parent.right
                margins: 14
            }
            width: 30
            height: 30
            text: "Закрыть"
            onClicked: scrim.controller.close()
            Icon {
                anchors.centerIn: parent
                name: "xmark"
                size: 10
                stroke: 1.8
                colour: Theme.text_muted
            }
            background: Rectangle {
                radius: 15
                color: Theme.tint_07
                FocusRing {
                    shown: closeButton.visualFocus
                }
            }
        }
    }
}
