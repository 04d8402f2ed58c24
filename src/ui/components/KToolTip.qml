import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// A hint over a control in the palette's popover colours. Put it inside the control with `shown`
// bound to its hover: the popup is built while it shows, never one per control at creation.
Item {
    id: hint
    property string text
    property bool shown: false
    property int delay: 500

    Loader {
        active: hint.shown && hint.text !== ""
        // Qt 6.4's qmllint does not know that a component declared here sees this file's ids.
        // qmllint disable unqualified
        sourceComponent: Item {
            T.ToolTip {
                objectName: "tooltip"
                // The template sizes nothing by itself.
                implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, implicitContentWidth + leftPadding + rightPadding)
                implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, implicitContentHeight + topPadding + bottomPadding)
                visible: true
                delay: hint.delay
                text: hint.text
                x: (hint.parent ? hint.parent.width - implicitWidth : 0) / 2
                y: -implicitHeight - 6
                topPadding: 6
                bottomPadding: 6
                leftPadding: 10
                rightPadding: 10
                background: Rectangle {
                    radius: 8
                    color: Theme.popover
                    border.width: 0.5
                    border.color: Theme.popover_border
                }
                contentItem: KLabel {
                    text: hint.text
                    size: Theme.fontSmall
                    colour: Theme.text
                }
            }
        }
        // qmllint enable unqualified
    }
}
