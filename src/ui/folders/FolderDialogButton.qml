import QtQuick
import Kivo.Ui

// A footer button of the folder dialog. An unavailable one stays clickable (the controller refuses
// the save) but is drawn at half opacity without the hand cursor.
KButton {
    id: button
    property string label
    property bool available: true
    property color fill
    property color ink

    text: label
    pointer: available
    implicitHeight: 34
    implicitWidth: caption.implicitWidth + 28
    opacity: !available ? 0.5 : hovered ? 0.88 : 1

    KLabel {
        id: caption
        anchors.centerIn: parent
        text: button.label
        size: 12.5
        weight: 600
        colour: button.ink
    }
    background: Rectangle {
        radius: 9
        color: button.fill
        FocusRing {
            shown: button.visualFocus
        }
    }
}
