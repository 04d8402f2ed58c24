import QtQuick
import Kivo.Ui

// Under a message whose sending failed: the mark, "Не отправлено", and the retry and discard links.
Row {
    id: line

    property string itemId
    property TimelineRouter router

    topPadding: 4
    spacing: 10

    Rectangle {
        anchors.verticalCenter: parent.verticalCenter
        width: 15
        height: 15
        radius: 7.5
        color: Theme.danger

        KLabel {
            anchors.centerIn: parent
            text: "!"
            size: 10
            weight: 700
            colour: "#ffffff"
        }
    }
    KLabel {
        anchors.verticalCenter: parent.verticalCenter
        text: "Не отправлено"
        size: 12
        weight: 500
        colour: Theme.danger
    }
    LinkButton {
        objectName: "retry-" + line.itemId
        anchors.verticalCenter: parent.verticalCenter
        text: "Повторить"
        colour: Theme.accent
        onClicked: line.router.retryRequested(line.itemId)
    }
    LinkButton {
        objectName: "discard-" + line.itemId
        anchors.verticalCenter: parent.verticalCenter
        text: "Удалить"
        colour: Theme.text_muted
        onClicked: line.router.discardRequested(line.itemId)
    }
}
