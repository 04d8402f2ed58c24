import QtQuick
import Kivo.Ui
import Kivo.Ui.Invite

// The invite dialog over the window: the title with the room's name, the search input, the chosen
// people as chips, the list of people and the footer. Every rule is the controller's.
Rectangle {
    id: scrim
    required property InviteController controller

    objectName: "invite-scrim"
    anchors.fill: parent
    color: Theme.overlay
    Component.onCompleted: search.focusInput()

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.close()
    }
    DialogCard {
        objectName: "invite-card"
        x: Math.round((scrim.width - width) / 2)
        y: 110
        width: 520
        height: content.implicitHeight
        radius: 16
        clip: true
        Keys.onEscapePressed: event => {
            event.accepted = true;
            scrim.controller.close();
        }

        // A press inside the card never reaches the scrim.
        MouseArea {
            anchors.fill: parent
        }
        Column {
            id: content
            width: parent.width
            Item {
                width: parent.width
                height: 60
                KLabel {
                    objectName: "invite-title"
                    x: 20
                    width: parent.width - 20 - 16 - 28 - 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Пригласить в «" + Kit.outside(scrim.controller.roomName) + "»"
                    size: 16
                    weight: 700
                    ellipsis: true
                }
                KButton {
                    id: close
                    objectName: "invite-close"
                    anchors.right: parent.right
                    anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    text: "Закрыть"
                    onClicked: scrim.controller.close()
                    contentItem: Item {
                        Icon {
                            anchors.centerIn: parent
                            name: "xmark"
                            size: 10
                            stroke: 1.8
                            colour: Theme.text_muted
                        }
                    }
                    background: Rectangle {
                        radius: 14
                        color: Theme.tint_07
                        FocusRing {
                            shown: close.visualFocus
                        }
                    }
                }
            }
            Item {
                width: parent.width
                height: search.height + (chips.visible ? 8 : 12)
                Rectangle {
                    id: search
                    x: 20
                    width: parent.width - 40
                    height: 42
                    radius: 10
                    color: Theme.input_bg
                    border.width: 1
                    border.color: input.activeFocus ? Theme.accent : Theme.input_border
                    function focusInput() {
                        input.forceActiveFocus();
                    }
                    TextInput {
                        id: input
                        objectName: "invite-search"
                        anchors {
                            left: parent.left
                            right: parent.right
                            leftMargin: 14
                            rightMargin: 14
                            verticalCenter: parent.verticalCenter
                        }
                        clip: true
                        activeFocusOnTab: true
                        text: scrim.controller.query
                        color: Theme.text
                        selectionColor: Theme.accent_soft
                        font.family: Theme.uiFont
                        font.pointSize: 14 * 0.75
                        Accessible.role: Accessible.EditableText
                        Accessible.name: scrim.controller.searchPlaceholder
                        onTextEdited: scrim.controller.set_query(text)
                        Keys.onReturnPressed: scrim.controller.submit()
                        Keys.onEnterPressed: scrim.controller.submit()
                        KLabel {
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width
                            visible: input.text === ""
                            text: scrim.controller.searchPlaceholder
                            size: 14
                            ellipsis: true
                            colour: Theme.text_muted
                        }
                    }
                }
            }
            Flow {
                id: chips
                objectName: "invite-chips"
                visible: chipRepeater.count > 0
                width: parent.width
                leftPadding: 20
                rightPadding: 20
                bottomPadding: 12
                spacing: 6
                Repeater {
                    id: chipRepeater
                    model: scrim.controller.chips
                    delegate: InviteChip {
                        required property int index
                        required property string userId
                        required property string name
                        required property string avatar
                        objectName: "chip-" + index
                        title: name
                        identity: userId
                        image: avatar
                        onClicked: scrim.controller.toggle_chip(index)  // qmllint disable unqualified
                    }
                }
            }
            Flickable {
                objectName: "invite-results"
                width: parent.width
                height: Math.min(300, list.implicitHeight)
                contentHeight: list.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                Column {
                    id: list
                    x: 10
                    width: parent.width - 20
                    bottomPadding: 8
                    KLabel {
                        objectName: "invite-caption"
                        topPadding: 4
                        leftPadding: 10
                        bottomPadding: 6
                        text: scrim.controller.caption
                        size: 11
                        weight: 600
                        colour: Theme.text_muted
                    }
                    Repeater {
                        id: rowRepeater
                        model: scrim.controller.rows
                        delegate: InviteRow {
                            required property int index
                            objectName: "invite-row-" + index
                            width: list.width  // qmllint disable unqualified
                            onClicked: scrim.controller.toggle_row(index)  // qmllint disable unqualified
                        }
                    }
                    Flow {
                        objectName: "invite-hint"
                        visible: rowRepeater.count === 0
                        width: parent.width
                        padding: 10
                        topPadding: 14
                        bottomPadding: 14
                        KLabel {
                            text: scrim.controller.hint
                            size: 13
                            colour: Theme.text_muted
                        }
                        KLabel {
                            text: "@имя:сервер"
                            size: 13
                            colour: Theme.text_muted
                            font.family: Theme.monoFont
                        }
                    }
                }
            }
            InviteFooter {
                width: parent.width
                controller: scrim.controller
            }
        }
    }
}
