import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// One chip per reaction key: the key and its count, accented when the own user reacted; who
// reacted shows in a tooltip; a click toggles the own reaction.
Flow {
    id: row

    property var reactions: []
    property string itemId
    property TimelineRouter router

    spacing: 6

    Repeater {
        model: row.reactions

        delegate: T.AbstractButton {
            id: chip

            required property var modelData
            required property int index

            objectName: "reaction-" + row.itemId + "-" + index // qmllint disable unqualified
            implicitWidth: implicitContentWidth + 18
            implicitHeight: 26
            hoverEnabled: true  // the tooltip of who reacted follows the hover
            Accessible.role: Accessible.Button
            Accessible.name: modelData.key + " " + modelData.count
            onClicked: row.router.reactionClicked(row.itemId, modelData.key) // qmllint disable unqualified
            background: Rectangle {
                radius: 13
                color: chip.modelData.own ? Theme.accent_soft : Theme.control
                border.width: chip.modelData.own ? 1 : 0
                border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, Theme.accent.a * 0.3)
            }
            contentItem: Row {
                spacing: 5

                KLabel {
                    objectName: chip.objectName + "-key"
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.modelData.key
                    size: 12.5
                }
                KLabel {
                    objectName: chip.objectName + "-count"
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.modelData.count
                    size: 12.5
                    weight: 600
                    colour: chip.modelData.own ? Theme.accent_strong : Theme.text_secondary
                }
            }

            HoverHandler {
                cursorShape: Qt.PointingHandCursor
            }

            ReactionTooltip {
                visible: chip.hovered
                senders: chip.modelData.senders
                key: chip.modelData.key
                count: chip.modelData.count
                router: row.router  // qmllint disable unqualified
            }
        }
    }
}
