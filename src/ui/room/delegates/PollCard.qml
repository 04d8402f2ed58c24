import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// A poll: the question, how many answers may be chosen, one row per answer with its mark and, once
// results may be seen, its count and bar; who voted, and for its author the end with a question first.
Item {
    id: card

    property string itemId
    property var poll
    property bool own: false
    property TimelineRouter router
    readonly property bool results: poll.ended || poll.disclosed
    readonly property bool canVote: !poll.ended
    readonly property bool single: poll.maxSelections < 2

    function confirmEnd() {
        router.pollEndConfirmed(itemId);
    }
    function cancelEnd() {
        router.pollEndCancelled();
    }

    implicitWidth: 420
    implicitHeight: content.implicitHeight + 28

    // The body's loader sets the card's width; the frame keeps to 420.
    Rectangle {
        objectName: "poll-card-" + card.itemId
        width: Math.min(420, card.width)
        height: card.height
        radius: 12
        color: "transparent"
        border.width: 1
        border.color: Theme.border
    }
    Column {
        id: content

        x: 14
        y: 14
        width: Math.min(420, card.width) - 28

        KLabel {
            objectName: "poll-question-" + card.itemId
            width: parent.width
            text: card.poll.question
            size: 14
            weight: 600
            lineHeight: 19
            lineHeightMode: Text.FixedHeight
            wrapMode: Text.Wrap
        }
        Item {
            width: 1
            height: 3
        }
        KLabel {
            objectName: "poll-status-" + card.itemId
            width: parent.width
            text: card.poll.status
            size: 12
            colour: Theme.text_muted
            wrapMode: Text.Wrap
        }
        Item {
            width: 1
            height: 9
        }
        Column {
            width: parent.width
            spacing: 2

            Repeater {
                model: card.poll.answers

                delegate: T.AbstractButton {
                    id: answer

                    required property var modelData
                    required property int index
                    readonly property bool marked: modelData.winner || modelData.chosen

                    objectName: "poll-" + card.itemId + "-" + index // qmllint disable unqualified
                    x: -6
                    width: content.width + 12 // qmllint disable unqualified
                    implicitHeight: line.implicitHeight + 10
                    hoverEnabled: true
                    enabled: card.canVote // qmllint disable unqualified
                    Accessible.role: card.single ? Accessible.RadioButton : Accessible.CheckBox // qmllint disable unqualified
                    Accessible.name: modelData.text
                    Accessible.checked: modelData.chosen
                    onClicked: {
                        if (card.canVote) // qmllint disable unqualified
                            card.router.pollVoted(card.itemId, modelData.id); // qmllint disable unqualified
                    }
                    background: Rectangle {
                        radius: 8
                        color: answer.hovered && card.canVote ? Theme.hover : "transparent" // qmllint disable unqualified
                    }

                    HoverHandler {
                        enabled: card.canVote // qmllint disable unqualified
                        cursorShape: Qt.PointingHandCursor
                    }
                    Rectangle {
                        id: mark

                        objectName: answer.objectName + "-mark"
                        x: 6
                        y: 6
                        width: 16
                        height: 16
                        radius: card.single ? 8 : 4 // qmllint disable unqualified
                        color: answer.modelData.chosen ? Theme.accent : "transparent"
                        border.width: answer.modelData.chosen ? 0 : 1.3
                        border.color: card.canVote ? Theme.text_secondary : Theme.border // qmllint disable unqualified

                        Icon {
                            anchors.centerIn: parent
                            visible: answer.modelData.chosen
                            name: "check"
                            size: 10
                            stroke: 1.8
                            colour: "white"
                        }
                    }
                    Column {
                        id: line

                        x: mark.x + mark.width + 10
                        y: 5
                        width: answer.width - x - 6
                        spacing: 6

                        Item {
                            width: parent.width
                            height: Math.max(label.implicitHeight, count.implicitHeight)

                            KLabel {
                                id: label

                                objectName: answer.objectName + "-text"
                                width: parent.width - (count.visible ? count.implicitWidth + 8 : 0)
                                text: answer.modelData.text
                                size: 13.5
                                lineHeight: 18
                                lineHeightMode: Text.FixedHeight
                                weight: answer.modelData.winner ? 600 : 400
                                wrapMode: Text.Wrap
                            }
                            KLabel {
                                id: count

                                objectName: answer.objectName + "-count"
                                anchors.right: parent.right
                                visible: card.results // qmllint disable unqualified
                                text: String(answer.modelData.votes)
                                size: 12.5
                                weight: answer.modelData.winner ? 600 : 500
                                colour: answer.modelData.winner ? Theme.text : Theme.text_secondary
                            }
                        }
                        Rectangle {
                            objectName: answer.objectName + "-track"
                            visible: card.results // qmllint disable unqualified
                            width: parent.width
                            height: 4
                            radius: 2
                            color: Theme.control

                            Rectangle {
                                objectName: answer.objectName + "-bar"
                                height: parent.height
                                radius: 2
                                width: answer.modelData.votes > 0 ? Math.max(4, parent.width * answer.modelData.share) : 0
                                color: answer.marked ? Theme.accent : Qt.rgba(Theme.text_muted.r, Theme.text_muted.g, Theme.text_muted.b, Theme.text_muted.a * 0.55)
                            }
                        }
                    }
                    ReactionTooltip {
                        visible: answer.hovered && card.results && answer.modelData.voters.length > 0 // qmllint disable unqualified
                        isReaction: false
                        senders: answer.modelData.voters
                        key: answer.modelData.text
                        count: answer.modelData.voters.length
                        countText: answer.modelData.votesText
                        router: card.router // qmllint disable unqualified
                    }
                }
            }
        }
        Item {
            width: 1
            height: 9
        }
        Item {
            width: parent.width
            height: Math.max(total.implicitHeight, end.implicitHeight)

            KLabel {
                id: total

                objectName: "poll-total-" + card.itemId
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - (end.visible ? end.width + 8 : 0)
                text: card.poll.total > 0 ? "Проголосовали: " + card.poll.total : "Пока никто не голосовал"
                size: 12
                colour: Theme.text_muted
                ellipsis: true
            }
            T.AbstractButton {
                id: end

                objectName: "poll-end-" + card.itemId
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                visible: card.poll.canEnd && !card.poll.confirming
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                Accessible.role: Accessible.Button
                Accessible.name: "Завершить"
                onClicked: card.router.pollEndRequested(card.itemId)
                contentItem: KLabel {
                    text: "Завершить"
                    size: 12
                    weight: 600
                    colour: Theme.accent_strong
                }

                HoverHandler {
                    cursorShape: Qt.PointingHandCursor
                }
            }
        }
        Item {
            visible: confirm.visible
            width: 1
            height: 10
        }
        Rectangle {
            id: confirm

            objectName: "poll-end-confirm-" + card.itemId
            visible: card.poll.canEnd && card.poll.confirming
            width: parent.width
            height: confirmColumn.implicitHeight + 20
            radius: 10
            color: Theme.warning_bg

            Column {
                id: confirmColumn

                x: 10
                y: 10
                width: parent.width - 20
                spacing: 8

                KLabel {
                    width: parent.width
                    text: "Завершить голосование? Голосовать больше будет нельзя, итоги увидят все участники."
                    size: 12.5
                    weight: 500
                    lineHeight: 17
                    lineHeightMode: Text.FixedHeight
                    wrapMode: Text.Wrap
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8

                    Repeater {
                        model: [{
                                "name": "poll-end-cancel-",
                                "label": "Отмена",
                                "accent": false
                            }, {
                                "name": "poll-end-ok-",
                                "label": "Завершить",
                                "accent": true
                            }]

                        delegate: T.AbstractButton {
                            id: button

                            required property var modelData

                            objectName: modelData.name + card.itemId // qmllint disable unqualified
                            implicitHeight: 28
                            implicitWidth: implicitContentWidth + 24
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.label
                            // After the release is delivered: the box and this button go away with it.
                            onClicked: Qt.callLater(modelData.accent ? card.confirmEnd : card.cancelEnd) // qmllint disable unqualified
                            background: Rectangle {
                                radius: 7
                                color: button.modelData.accent ? Theme.accent : Theme.control

                                FocusRing {
                                    shown: button.visualFocus
                                }
                            }
                            contentItem: KLabel {
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                text: button.modelData.label
                                size: 12
                                weight: 600
                                colour: button.modelData.accent ? Theme.on_accent : Theme.text
                            }

                            HoverHandler {
                                cursorShape: Qt.PointingHandCursor
                            }
                        }
                    }
                }
            }
        }
    }
}
