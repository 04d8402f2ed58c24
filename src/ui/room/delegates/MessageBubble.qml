import QtQuick
import QtQuick.Templates as T
import Kivo.Ui
import Kivo.Ui.Room

// One message row: the avatar and sender header at the start of a sender run, the reply quote, the
// body by kind, reactions, the failed-send line and the receipts; an action bar while hovered.
Item {
    id: bubble

    required property string itemId
    required property bool startsGroup
    required property string senderId
    required property string senderName
    required property string avatar
    required property string time
    required property string bodyKind
    required property string bodyHtml
    required property var media
    required property var file
    required property var audio
    required property string location
    required property var poll
    required property string unsupported
    required property var reactions
    required property var reply
    required property string sendState
    required property bool highlight
    required property var readers
    required property string receiptLine
    required property var linkPreview
    required property string eventId
    required property bool isOwn
    property TimelineRouter router
    readonly property real topPadding: startsGroup ? 10 : 3
    readonly property color shade: highlight ? Theme.mark_soft : Theme.hover
    // The row's colour as drawn over the room's background, for what cuts shapes out of a picture.
    // The row the keyboard is on in the list shows what a hovered one does.
    readonly property bool keyed: ListView.isCurrentItem && ListView.view !== null && ListView.view.activeFocus
    readonly property bool shownHovered: hover.hovered || keyed
    readonly property color backdrop: shownHovered || highlight ? Qt.tint(Theme.bg, shade) : Theme.bg

    objectName: "row-" + itemId
    width: ListView.view ? ListView.view.width : 0
    implicitHeight: column.y + column.implicitHeight + 4 + (receipts.active ? receipts.height : 0)

    HoverHandler {
        id: hover
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: point => bubble.router.messageMenuRequested(bubble.itemId, point.scenePosition.x, point.scenePosition.y)
    }
    Rectangle {
        anchors.fill: parent
        color: bubble.shade
        visible: bubble.shownHovered || bubble.highlight
    }

    // Only what a row shows is made: a list creates rows as it scrolls, and every item costs.
    Loader {
        x: Theme.timelineGutter
        y: bubble.topPadding
        active: bubble.startsGroup
        sourceComponent: T.AbstractButton {
            objectName: "sender-" + bubble.itemId // qmllint disable unqualified
            width: Theme.timelineAvatar
            height: Theme.timelineAvatar
            // A pointer's shortcut to the profile; the keyboard walks the list by messages.
            focusPolicy: Qt.NoFocus
            Accessible.role: Accessible.Button
            Accessible.name: bubble.senderName // qmllint disable unqualified
            onClicked: bubble.router.senderClicked(bubble.itemId) // qmllint disable unqualified
            contentItem: Avatar {
                name: bubble.senderName // qmllint disable unqualified
                identity: bubble.senderId // qmllint disable unqualified
                image: bubble.avatar // qmllint disable unqualified
                size: Theme.timelineAvatar
            }
        }
    }
    Loader {
        x: Theme.timelineGutter
        y: bubble.topPadding + 4
        active: !bubble.startsGroup && bubble.shownHovered
        sourceComponent: KLabel {
            width: Theme.timelineAvatar
            horizontalAlignment: Text.AlignHCenter
            text: bubble.time // qmllint disable unqualified
            size: 10
            font.family: Theme.monoFont
            colour: Theme.text_muted
        }
    }

    Column {
        id: column

        x: Theme.timelineGutter + Theme.timelineAvatar + Theme.timelineGap
        y: bubble.topPadding
        width: Math.max(0, Math.min(Theme.bubbleMaxWidth, bubble.width - x - Theme.timelineGutter))
        spacing: 6

        Loader {
            active: bubble.startsGroup
            visible: active
            width: column.width
            sourceComponent: Row {
                spacing: 8

                NameLabel {
                    objectName: "sender-name-" + bubble.itemId // qmllint disable unqualified
                    width: Math.min(implicitWidth, column.width - stamp.implicitWidth - 8) // qmllint disable unqualified
                    name: bubble.senderName // qmllint disable unqualified
                    size: 13.5
                    weight: 500
                    ellipsis: true
                    colour: Kit.nameColor(bubble.senderId, Theme.dark) // qmllint disable unqualified
                }
                KLabel {
                    id: stamp

                    anchors.baseline: parent.children[0].baseline
                    text: bubble.time // qmllint disable unqualified
                    size: 11
                    colour: Theme.text_muted
                }
            }
        }
        Loader {
            active: bubble.reply !== undefined && bubble.reply !== null
            visible: active
            sourceComponent: ReplyQuote {
                reply: bubble.reply // qmllint disable unqualified
                router: bubble.router // qmllint disable unqualified
            }
        }
        Loader {
            id: body

            width: column.width
            sourceComponent: {
                switch (bubble.bodyKind) {
                case "text":
                case "emote":
                case "notice":
                    return textBody;
                case "image":
                case "sticker":
                case "video":
                    return mediaBody;
                case "file":
                    return fileBody;
                case "audio":
                    return audioBody;
                case "poll":
                    return pollBody;
                case "undecryptable":
                    return undecryptableBody;
                default:
                    return markerBody;
                }
            }
        }
        Loader {
            active: bubble.linkPreview !== undefined && bubble.linkPreview !== null && bubble.linkPreview.url !== undefined
            visible: active
            width: Math.min(column.width, 440)
            sourceComponent: LinkCard {
                itemId: bubble.itemId // qmllint disable unqualified
                preview: bubble.linkPreview // qmllint disable unqualified
                router: bubble.router // qmllint disable unqualified
            }
        }
        Loader {
            active: bubble.reactions.length > 0
            visible: active
            width: column.width
            sourceComponent: ReactionsRow {
                reactions: bubble.reactions // qmllint disable unqualified
                itemId: bubble.itemId // qmllint disable unqualified
                router: bubble.router // qmllint disable unqualified
            }
        }
        Loader {
            active: bubble.sendState === "failed"
            visible: active
            sourceComponent: SummaryLine {
                itemId: bubble.itemId // qmllint disable unqualified
                router: bubble.router // qmllint disable unqualified
            }
        }
    }
    // Under the bubble, a little right of its text.
    Loader {
        id: receipts

        x: 82
        y: column.y + column.implicitHeight + 4
        width: Math.max(0, bubble.width - x - Theme.timelineGutter)
        active: bubble.readers.length > 0 && bubble.router !== null && bubble.router.showReceipts && bubble.itemId === bubble.router.receiptsItemId
        visible: active
        sourceComponent: ReceiptsRow {
            objectName: "receipts-" + bubble.itemId // qmllint disable unqualified
            readers: bubble.readers // qmllint disable unqualified
            line: bubble.receiptLine // qmllint disable unqualified
        }
    }

    Loader {
        anchors.right: parent.right
        anchors.rightMargin: Theme.timelineGutter
        y: -16
        z: 2
        active: bubble.shownHovered && bubble.eventId !== "" && bubble.bodyKind !== "redacted"
        sourceComponent: ActionBar {
            itemId: bubble.itemId // qmllint disable unqualified
            router: bubble.router // qmllint disable unqualified
        }
    }
    Loader {
        anchors.right: parent.right
        anchors.rightMargin: 12
        y: bubble.startsGroup ? 13 : 7
        active: bubble.sendState === "sending"
        sourceComponent: Icon {
            objectName: "sending-" + bubble.itemId // qmllint disable unqualified
            name: "clock"
            size: 13
            stroke: 1.3
            colour: Theme.text_muted
        }
    }

    Component {
        id: textBody

        TextBody {
            itemId: bubble.itemId // qmllint disable unqualified
            html: bubble.bodyHtml // qmllint disable unqualified
            notice: bubble.bodyKind === "notice" // qmllint disable unqualified
            router: bubble.router // qmllint disable unqualified
        }
    }
    Component {
        id: mediaBody

        MediaBody {
            itemId: bubble.itemId // qmllint disable unqualified
            info: bubble.media // qmllint disable unqualified
            video: bubble.bodyKind === "video" // qmllint disable unqualified
            backdrop: bubble.backdrop // qmllint disable unqualified
            router: bubble.router // qmllint disable unqualified
        }
    }
    Component {
        id: fileBody

        FileCard {
            itemId: bubble.itemId // qmllint disable unqualified
            file: bubble.file // qmllint disable unqualified
            router: bubble.router // qmllint disable unqualified
        }
    }
    Component {
        id: audioBody

        AudioCard {
            itemId: bubble.itemId // qmllint disable unqualified
            audio: bubble.audio // qmllint disable unqualified
            router: bubble.router // qmllint disable unqualified
        }
    }
    Component {
        id: pollBody

        PollCard {
            itemId: bubble.itemId // qmllint disable unqualified
            poll: bubble.poll // qmllint disable unqualified
            own: bubble.isOwn // qmllint disable unqualified
            router: bubble.router // qmllint disable unqualified
        }
    }
    Component {
        id: undecryptableBody

        UndecryptableBox {
            itemId: bubble.itemId // qmllint disable unqualified
        }
    }
    Component {
        id: markerBody

        MarkerBody {
            itemId: bubble.itemId // qmllint disable unqualified
            bodyKind: bubble.bodyKind // qmllint disable unqualified
            location: bubble.location // qmllint disable unqualified
            unsupported: bubble.unsupported // qmllint disable unqualified
        }
    }
}
