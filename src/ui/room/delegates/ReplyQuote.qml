import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// The replied-to message: its sender and one line of its text; a click scrolls to it when loaded.
T.AbstractButton {
    id: quote

    property var reply
    property TimelineRouter router
    readonly property color tint: reply ? Kit.nameColor(reply.senderId, Theme.dark) : Theme.text_muted

    objectName: reply ? "quote-" + reply.eventId : ""
    implicitWidth: Math.min(Theme.quoteMaxWidth, Math.max(sender.implicitWidth, quoted.implicitWidth) + 26)
    implicitHeight: lines.implicitHeight + 10
    Accessible.role: Accessible.Button
    Accessible.name: reply ? reply.senderName : ""
    onClicked: if (reply && router)
        router.quoteClicked(reply.eventId)
    background: Rectangle {
        color: Theme.surface_muted
        radius: 8

        Rectangle {
            width: 2
            height: parent.height
            color: quote.tint
        }
    }
    Column {
        id: lines

        leftPadding: 12
        topPadding: 5
        spacing: 2

        NameLabel {
            id: sender

            width: Math.min(implicitWidth, Theme.quoteMaxWidth - 26)
            name: quote.reply ? quote.reply.senderName : ""
            size: 11.5
            weight: 600
            ellipsis: true
            colour: quote.tint
        }
        KLabel {
            id: quoted

            width: Math.min(implicitWidth, Theme.quoteMaxWidth - 26)
            text: quote.reply ? quote.reply.text : ""
            size: 12.5
            ellipsis: true
            colour: Theme.text_secondary
        }
    }
}
