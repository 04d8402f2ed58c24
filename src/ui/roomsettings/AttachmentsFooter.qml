import QtQuick
import Kivo.Ui
import Kivo.Ui.RoomSettings

// What closes the attachments list: loading, "Загрузить ещё", the kind's empty text, or the
// failure with its retry.
Item {
    id: footer
    required property AttachmentsPanelController panel
    readonly property int state: panel.footer

    height: state === AttachmentsPanelController.None ? 0 : state === AttachmentsPanelController.Empty ? 80 : state === AttachmentsPanelController.Failed ? 90 : 50
    KLabel {
        objectName: "attach-loading"
        visible: footer.state === AttachmentsPanelController.Loading
        anchors.centerIn: parent
        text: "Загрузка…"
        size: 12.5
        colour: Theme.text_muted
    }
    KButton {
        objectName: "attach-more"
        visible: footer.state === AttachmentsPanelController.More
        anchors.centerIn: parent
        implicitWidth: moreLabel.implicitWidth + 16
        implicitHeight: 28
        text: "Загрузить ещё"
        onClicked: footer.panel.load_more()
        KLabel {
            id: moreLabel
            anchors.centerIn: parent
            text: "Загрузить ещё"
            size: 12.5
            weight: 600
            colour: Theme.accent_strong
        }
    }
    KLabel {
        objectName: "attach-empty"
        visible: footer.state === AttachmentsPanelController.Empty
        anchors.centerIn: parent
        text: footer.panel.emptyText
        size: 12.5
        colour: Theme.text_muted
    }
    Column {
        visible: footer.state === AttachmentsPanelController.Failed
        anchors.centerIn: parent
        spacing: 8
        KLabel {
            objectName: "attach-failed"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Не удалось загрузить вложения"
            size: 12.5
            colour: Theme.danger
        }
        KButton {
            objectName: "attach-retry"
            anchors.horizontalCenter: parent.horizontalCenter
            implicitWidth: retryLabel.implicitWidth + 16
            implicitHeight: 28
            // A failed page keeps offering the older ones; a failed opening opens again.
            text: footer.panel.opened ? "Загрузить ещё" : "Повторить"
            onClicked: footer.panel.retry()
            KLabel {
                id: retryLabel
                anchors.centerIn: parent
                text: parent.text
                size: 12.5
                weight: 600
                colour: Theme.accent_strong
            }
        }
    }
}
