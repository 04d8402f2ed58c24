import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// A poll: the question, one pressable answer each with its share once votes may be seen, and the
// end link for the poll's sender.
Rectangle {
    id: card

    property string itemId
    property var poll
    property bool own: false
    property TimelineRouter router
    readonly property bool results: poll.ended || poll.disclosed

    width: Math.min(420, parent ? parent.width : 420)
    implicitHeight: content.implicitHeight + 24
    radius: Theme.cardRadius
    color: Theme.surface_muted
    border.width: 1
    border.color: Theme.border

    Column {
        id: content

        x: 12
        y: 12
        width: card.width - 24
        spacing: 8

        KLabel {
            width: parent.width
            text: card.poll.question
            weight: 600
            wrapMode: Text.Wrap
        }
        Repeater {
            model: card.poll.answers

            delegate: T.AbstractButton {
                id: answer

                required property var modelData

                objectName: "poll-" + card.itemId + "-" + modelData.id // qmllint disable unqualified
                width: content.width // qmllint disable unqualified
                height: 36
                enabled: !card.poll.ended // qmllint disable unqualified
                checkable: false
                Accessible.role: card.poll.maxSelections > 1 ? Accessible.CheckBox : Accessible.RadioButton // qmllint disable unqualified
                Accessible.name: modelData.text
                Accessible.checked: modelData.chosen
                onClicked: card.router.pollVoted(card.itemId, modelData.id) // qmllint disable unqualified
                background: Rectangle {
                    radius: 8
                    color: answer.hovered ? Theme.hover : Theme.surface
                    border.width: answer.modelData.chosen ? 1.5 : 1
                    border.color: answer.modelData.chosen ? Theme.accent : Theme.border

                    Rectangle {
                        visible: card.results // qmllint disable unqualified
                        width: parent.width * answer.modelData.share
                        height: parent.height
                        radius: 8
                        color: Theme.accent_soft
                    }
                }
                Item {
                    anchors.fill: parent

                    KLabel {
                        anchors.left: parent.left
                        anchors.leftMargin: 10
                        anchors.right: votes.left
                        anchors.verticalCenter: parent.verticalCenter
                        text: answer.modelData.text
                        ellipsis: true
                    }
                    KLabel {
                        id: votes

                        anchors.right: parent.right
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        visible: card.results // qmllint disable unqualified
                        text: String(answer.modelData.votes)
                        size: 12
                        colour: Theme.text_muted
                    }
                }
            }
        }
        Row {
            spacing: 12

            KLabel {
                objectName: "poll-total-" + card.itemId
                text: card.poll.total > 0 ? "Проголосовали: " + card.poll.total : "Пока никто не голосовал"
                size: 12
                colour: Theme.text_muted
            }
            LinkButton {
                objectName: "poll-end-" + card.itemId
                visible: !card.poll.ended && card.own
                text: "Завершить"
                onClicked: card.router.pollEndRequested(card.itemId)
            }
        }
    }
}
