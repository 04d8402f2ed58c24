import QtQuick
import QtQuick.Templates as T
import Kivo.Ui
import Kivo.Ui.Room

// One chip per reaction key: the key and its count, accented when the own user reacted; who
// reacted shows in a tooltip built while it shows; a click toggles the own reaction. The chips are
// a keyed list, changed in place; past the first keys one "+N" chip stands for the rest.
Flow {
    id: row

    property var reactions: []
    property string itemId
    property TimelineRouter router

    spacing: 6

    Repeater {
        model: ReactionChipsModel {
            groups: row.reactions
        }

        delegate: T.AbstractButton {
            id: chip

            required property string chipKey
            required property int count
            required property bool own
            required property bool more
            required property var senders
            required property int index

            objectName: more ? "reaction-" + row.itemId + "-more" : "reaction-" + row.itemId + "-" + index // qmllint disable unqualified
            implicitWidth: implicitContentWidth + 18
            implicitHeight: 26
            hoverEnabled: !more  // the tooltip of who reacted follows the hover
            Accessible.role: more ? Accessible.StaticText : Accessible.Button
            Accessible.name: more ? "ещё " + count : chipKey + " " + count
            onClicked: if (!more)
                row.router.reactionClicked(row.itemId, chipKey) // qmllint disable unqualified
            background: Rectangle {
                radius: 13
                color: chip.own ? Theme.accent_soft : Theme.control
                border.width: chip.own ? 1 : 0
                border.color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, Theme.accent.a * 0.3)
            }
            contentItem: Row {
                spacing: 5

                KLabel {
                    objectName: chip.objectName + "-key"
                    anchors.verticalCenter: parent.verticalCenter
                    text: Kit.tame(chip.chipKey)
                    size: 12.5
                    colour: chip.more ? Theme.text_secondary : Theme.text
                    weight: chip.more ? 600 : 400
                }
                KLabel {
                    objectName: chip.objectName + "-count"
                    visible: !chip.more
                    anchors.verticalCenter: parent.verticalCenter
                    text: chip.count
                    size: 12.5
                    weight: 600
                    colour: chip.own ? Theme.accent_strong : Theme.text_secondary
                }
            }

            HoverHandler {
                enabled: !chip.more
                cursorShape: Qt.PointingHandCursor
            }

            // Built while hovered only: a chip that made its popup at creation made a flood of keys
            // a flood of popups.
            Loader {
                active: chip.hovered
                // qmllint disable unqualified
                sourceComponent: Item {
                    ReactionTooltip {
                        visible: true
                        senders: chip.senders
                        key: chip.chipKey
                        count: chip.count
                        router: row.router
                    }
                }
                // qmllint enable unqualified
            }
        }
    }
}
