import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// Who reacted: one row per person (avatar and name), at most eight, then how many more.
T.ToolTip {
    id: tip

    property var senders: []
    property string key
    readonly property int shown: Math.min(senders.length, 8)

    delay: 350
    y: -implicitHeight - 6
    padding: 8
    background: Rectangle {
        radius: 8
        color: Theme.popover
        border.width: 1
        border.color: Theme.popover_border
    }
    contentItem: Column {
        spacing: 4

        Repeater {
            model: tip.senders.slice(0, tip.shown)

            delegate: TooltipPerson {
                required property string modelData

                name: modelData
                userId: modelData
            }
        }
        KLabel {
            visible: tip.senders.length > tip.shown
            text: "и ещё " + (tip.senders.length - tip.shown)
            size: 12
            colour: Theme.text_muted
        }
    }
}
