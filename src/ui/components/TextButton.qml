import QtQuick
import Kivo.Ui

// Primary, secondary or danger button; disabled ones are muted and take no hover or pointer.
Rectangle {
    id: button
    property string label
    property string variant: "primary"
    property real fontSize: 14
    property bool fullWidth: false
    signal clicked

    implicitHeight: 36
    implicitWidth: fullWidth && parent ? parent.width : text.implicitWidth + 28
    radius: 8
    opacity: enabled && area.containsMouse ? 0.92 : 1
    color: enabled && variant === "primary" ? Theme.accent : Theme.control

    KLabel {
        id: text
        anchors.centerIn: parent
        text: button.label
        size: button.fontSize
        weight: 600
        colour: !button.enabled ? Theme.text_muted : button.variant === "primary" ? Theme.on_accent : button.variant === "danger" ? Theme.danger : Theme.text
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: button.enabled
        cursorShape: button.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.clicked()
    }
}
