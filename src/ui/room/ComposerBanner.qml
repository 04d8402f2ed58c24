import QtQuick
import Kivo.Ui
import Kivo.Ui.Room

// The reply or edit in progress above the input, with its cancel button.
Item {
    id: banner

    required property ComposerController composer

    height: visible ? 50 : 0
    visible: banner.composer.hasTarget

    Rectangle {
        id: bar
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        width: 2
        height: 32
        radius: 1
        color: Theme.accent
    }
    Column {
        anchors.left: bar.right
        anchors.leftMargin: 10
        anchors.right: cancel.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        KLabel {
            objectName: "composer-target-title"
            width: parent.width
            text: banner.composer.targetTitle
            size: 11.5
            weight: 600
            colour: Theme.accent_strong
            ellipsis: true
        }
        KLabel {
            objectName: "composer-target-summary"
            width: parent.width
            text: banner.composer.targetSummary
            size: Theme.fontLabel
            colour: Theme.text_secondary
            ellipsis: true
        }
    }
    ComposerButton {
        id: cancel
        objectName: "cancel-reply"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 24
        implicitHeight: 24
        iconName: "xmark"
        iconSize: 12
        label: "Отменить"
        onClicked: banner.composer.cancel_reply_or_edit()
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.divider
    }
}
