import QtQuick
import Kivo.Ui
import Kivo.Ui.Dialogs.Poll

// The poll composer over the window: the question, the answer rows, the two switches and the
// buttons. Every rule is the controller's.
Rectangle {
    id: scrim
    required property PollComposerController controller

    objectName: "poll-scrim"
    color: Theme.overlay
    Component.onCompleted: question.input.forceActiveFocus()

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.close()
    }

    DialogCard {
        id: card
        objectName: "poll-card"
        anchors {
            top: parent.top
            topMargin: 90
            horizontalCenter: parent.horizontalCenter
        }
        width: 480
        height: header.height + scroll.height + footer.implicitHeight
        radius: 16
        clip: true
        Keys.onEscapePressed: scrim.controller.close()

        MouseArea {
            anchors.fill: parent
        }

        Item {
            id: header
            width: parent.width
            height: 16 + 28 + 14
            KLabel {
                anchors {
                    left: parent.left
                    leftMargin: 20
                    verticalCenter: closeButton.verticalCenter
                }
                text: "Новое голосование"
                size: 16
                weight: 700
            }
            KButton {
                id: closeButton
                objectName: "poll-close"
                anchors {
                    right: parent.right
                    rightMargin: 16
                    top: parent.top
                    topMargin: 16
                }
                width: 28
                height: 28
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
                    radius: 14
                    color: Theme.tint_07
                    FocusRing {
                        shown: closeButton.visualFocus
                    }
                }
            }
        }

        Flickable {
            id: scroll
            objectName: "poll-scroll"
            anchors.top: header.bottom
            width: parent.width
            height: Math.min(460, body.implicitHeight)
            contentWidth: width
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: body
                x: 20
                width: parent.width - 40
                topPadding: 2
                bottomPadding: 4
                spacing: 16

                Column {
                    width: parent.width
                    spacing: 7
                    KLabel {
                        text: "Вопрос"
                        size: 12
                        weight: 600
                        colour: Theme.text_muted
                    }
                    PollField {
                        id: question
                        objectName: "poll-question"
                        width: parent.width
                        height: 40
                        placeholder: "О чём голосуем?"
                        tooLong: scrim.controller.questionTooLong
                        input.text: scrim.controller.question
                        onEdited: text => scrim.controller.question = text
                        onEntered: scrim.controller.on_question_enter()
                    }
                }

                Column {
                    width: parent.width
                    spacing: 7
                    KLabel {
                        text: "Варианты ответа"
                        size: 12
                        weight: 600
                        colour: Theme.text_muted
                    }
                    Repeater {
                        model: scrim.controller.options
                        delegate: PollOptionRow {
                            width: parent.width
                            controller: scrim.controller // qmllint disable unqualified
                        }
                    }
                    KButton {
                        id: add
                        objectName: "poll-add"
                        visible: scrim.controller.options.count < 20
                        text: "+ Добавить вариант"
                        implicitWidth: addText.implicitWidth
                        implicitHeight: addText.implicitHeight + 2
                        onClicked: scrim.controller.add_option(true)
                        KLabel {
                            id: addText
                            y: 2
                            text: add.text
                            size: 12.5
                            weight: 500
                            colour: Theme.accent_strong
                        }
                        background: Item {
                            FocusRing {
                                radius: 3
                                shown: add.visualFocus
                            }
                        }
                    }
                }

                Rectangle {
                    width: parent.width
                    height: switches.implicitHeight
                    radius: 12
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.border_soft
                    clip: true
                    Column {
                        id: switches
                        width: parent.width
                        SwitchRow {
                            objectName: "poll-multiple"
                            width: parent.width
                            title: "Несколько ответов"
                            hint: "Можно отметить любые варианты, а не один"
                            on: scrim.controller.multiple
                            onClicked: scrim.controller.toggle_multiple()
                        }
                        SwitchRow {
                            objectName: "poll-hidden"
                            width: parent.width
                            divider: true
                            title: "Скрыть итоги до завершения"
                            hint: "Результаты появятся, когда вы завершите голосование"
                            on: scrim.controller.hideResults
                            onClicked: scrim.controller.toggle_hide_results()
                        }
                    }
                }
            }
        }

        Column {
            id: footer
            anchors.top: scroll.bottom
            x: 20
            width: parent.width - 40
            topPadding: 14
            bottomPadding: 20
            spacing: 12
            KLabel {
                objectName: "poll-error"
                width: parent.width
                visible: scrim.controller.error !== ""
                text: scrim.controller.error
                size: 12.5
                colour: Theme.danger
                wrapMode: Text.Wrap
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                Repeater {
                    model: [{
                            "id": "poll-cancel",
                            "primary": false
                        }, {
                            "id": "poll-create",
                            "primary": true
                        }]
                    delegate: KButton {
                        id: button
                        required property var modelData
                        readonly property bool live: !modelData.primary || scrim.controller.canCreate
                        objectName: button.modelData.id
                        text: button.modelData.primary ? (scrim.controller.busy ? "Создаём…" : "Создать") : "Отмена"
                        pointer: button.live
                        implicitHeight: 34
                        implicitWidth: caption.implicitWidth + 28
                        opacity: !button.live ? 0.5 : button.modelData.primary && button.hovered ? 0.88 : 1
                        onClicked: button.modelData.primary ? scrim.controller.create() : scrim.controller.close()
                        KLabel {
                            id: caption
                            anchors.centerIn: parent
                            text: button.text
                            size: 13
                            weight: 600
                            colour: button.modelData.primary ? Theme.on_accent : Theme.text
                        }
                        background: Rectangle {
                            radius: 8
                            color: button.modelData.primary ? Theme.accent : Theme.tint_07
                            FocusRing {
                                shown: button.visualFocus
                            }
                        }
                    }
                }
            }
        }
    }
}
