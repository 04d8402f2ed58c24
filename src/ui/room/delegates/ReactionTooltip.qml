import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// Who reacted (or voted for a poll answer): the key and the count, then up to eight people by name
// (the own user as "Вы", last), then how many more. Built afresh each time it shows.
T.ToolTip {
    id: tip

    property var senders: []
    property string key
    property int count: senders.length
    // A poll answer: its text over "N голосов" instead of the emoji beside its count.
    property bool isReaction: true
    property string countText
    property TimelineRouter router
    // Without a room view (a bare list) people are named by their ids.
    readonly property var names: visible && router !== null && router.view !== null ? router.view.reaction_tooltip(key, senders, count) : {
        "people": senders.slice(0, 8).map(id => ({
                        "userId": id,
                        "name": id,
                        "avatar": ""
                    })),
        "more": Math.max(0, count - Math.min(senders.length, 8))
    }

    objectName: "reaction-tooltip"
    // The template sizes nothing by itself: without these the popup was 0 × 0 and its background
    // never showed.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, implicitContentHeight + topPadding + bottomPadding)
    delay: 350
    y: -implicitHeight - 6
    topPadding: 10
    bottomPadding: 10
    leftPadding: 12
    rightPadding: 12
    background: Rectangle {
        radius: 12
        color: Theme.popover
        border.width: 0.5
        border.color: Theme.popover_border
    }
    contentItem: Column {
        spacing: 8
        width: Math.min(216, Math.max(72, implicitWidth))

        Row {
            visible: tip.isReaction
            spacing: 7

            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Kit.tame(tip.key)
                textFormat: Text.PlainText
                font.pixelSize: 18
            }
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: String(tip.count)
                size: 13
                weight: 600
            }
        }
        Column {
            objectName: "poll-tooltip-header"
            visible: !tip.isReaction
            spacing: 2

            KLabel {
                width: Math.min(216, implicitWidth)
                text: tip.key
                size: 13
                weight: 600
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            KLabel {
                objectName: "poll-tooltip-count"
                text: tip.countText
                size: 12
                colour: Theme.text_muted
            }
        }
        Rectangle {
            visible: tip.names.people.length > 0
            width: parent.width
            height: 1
            color: Theme.divider
        }
        Column {
            visible: tip.names.people.length > 0
            spacing: 6

            Repeater {
                model: tip.names.people

                delegate: TooltipPerson {
                    required property var modelData

                    objectName: "tooltip-person-" + modelData.userId
                    name: modelData.name
                    userId: modelData.userId
                    avatar: modelData.avatar
                }
            }
        }
        KLabel {
            objectName: "tooltip-more"
            visible: tip.names.more > 0
            leftPadding: 30
            text: "и ещё " + tip.names.more
            size: 12
            colour: Theme.text_muted
        }
    }
}
