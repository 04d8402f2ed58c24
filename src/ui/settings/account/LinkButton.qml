import QtQuick
import Kivo.Ui

// A text that acts as a button: the copy action, "Обновить", a row's "Выйти".
KButton {
    id: link
    property string label
    property real size: 12
    property int weight: 600
    property color colour: Theme.accent_strong

    text: label
    implicitWidth: caption.implicitWidth
    implicitHeight: caption.implicitHeight

    KLabel {
        id: caption
        text: link.label
        size: link.size
        weight: link.weight
        colour: link.colour
    }
    background: FocusRing {
        shown: link.visualFocus
    }
}
