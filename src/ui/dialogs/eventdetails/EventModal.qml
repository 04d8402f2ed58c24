import QtQuick
import Kivo.Ui
import Kivo.Ui.Dialogs.EventDetails

// The event details modal: the readers of a message or its source. It only shows what it got.
Rectangle {
    id: scrim
    required property EventModalController controller
    readonly property bool readers: controller.mode === EventModalController.Readers

    objectName: "event-modal-scrim"
    color: Theme.overlay
    focus: true
    Component.onCompleted: scrim.forceActiveFocus()
    Keys.onEscapePressed: controller.close()

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.close()
    }

    DialogCard {
        id: card
        objectName: "event-modal-card"
        anchors.centerIn: parent
        width: scrim.readers ? 400 : 620
        height: column.implicitHeight
        radius: 14
        clip: true

        MouseArea {
            anchors.fill: parent
        }

        Column {
            id: column
            width: parent.width

            Item {
                width: parent.width
                height: scrim.readers ? 16 + 28 + 10 : 18 + Math.max(30, titles.implicitHeight) + 12
                Row {
                    anchors {
                        left: parent.left
                        leftMargin: 20
                        verticalCenter: closeButton.verticalCenter
                    }
                    visible: scrim.readers
                    spacing: 8
                    KLabel {
                        text: "Прочитали"
                        size: 16
                        weight: 700
                    }
                    KLabel {
                        objectName: "readers-count"
                        text: String(scrim.controller.readers.length)
                        size: 16
                        weight: 500
                        colour: Theme.text_muted
                    }
                }
                Column {
                    id: titles
                    anchors {
                        left: parent.left
                        leftMargin: 20
                        right: copy.left
                        rightMargin: 10
                        verticalCenter: closeButton.verticalCenter
                    }
                    visible: !scrim.readers
                    spacing: 2
                    KLabel {
                        text: "Исходник события"
                        size: 16
                        weight: 700
                    }
                    KLabel {
                        objectName: "source-event-id"
                        width: parent.width
                        text: scrim.controller.eventId
                        size: 12
                        colour: Theme.text_muted
                        font.family: Theme.monoFont
                        ellipsis: true
                    }
                }
                KButton {
                    id: copy
                    objectName: "source-copy"
                    anchors {
                        right: closeButton.left
                        rightMargin: 10
                        verticalCenter: closeButton.verticalCenter
                    }
                    visible: !scrim.readers
                    text: scrim.controller.copied ? "Скопировано" : "Копировать"
                    implicitHeight: 30
                    implicitWidth: copyText.implicitWidth + 24
                    opacity: hovered ? 0.85 : 1
                    onClicked: scrim.controller.copy_source()
                    KLabel {
                        id: copyText
                        anchors.centerIn: parent
                        text: copy.text
                        size: 12
                        weight: 600
                    }
                    background: Rectangle {
                        radius: 8
                        color: Theme.tint_07
                        FocusRing {
                            shown: copy.visualFocus
                        }
                    }
                }
                KButton {
                    id: closeButton
                    objectName: "modal-close"
                    anchors {
                        right: parent.right
                        rightMargin: 16
                        top: parent.top
                        topMargin: scrim.readers ? 16 : 18
                    }
                    width: 28
                    height: 28
                    text: "Закрыть"
                    onClicked: scrim.controller.close()
                    Icon {
                        anchors.centerIn: parent
                        name: "xmark"
                        size: 10
                        stroke: 1.8
                        colour: Theme.text_muted
                    }
                    background: Rectangle {
                        radius: 14
                        color: Theme.tint_07
                        FocusRing {
                            shown: closeButton.visualFocus
                        }
                    }
                }
            }

            Item {
                width: parent.width
                height: empty.implicitHeight + 14 + 32
                visible: scrim.readers && scrim.controller.readers.length === 0
                KLabel {
                    id: empty
                    objectName: "readers-empty"
                    y: 14
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Пока никто не прочитал"
                    size: 13
                    colour: Theme.text_muted
                }
            }

            Loader {
                width: parent.width
                active: scrim.readers && scrim.controller.readers.length > 0
                visible: active
                sourceComponent: Flickable {
                    objectName: "readers-list"
                    height: Math.min(420, list.implicitHeight)
                    contentWidth: width
                    contentHeight: list.implicitHeight
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    Column {
                        id: list
                        x: 10
                        width: parent.width - 20
                        bottomPadding: 12
                        Repeater {
                            model: scrim.controller.readers // qmllint disable unqualified
                            delegate: ReaderRow {
                                id: reader
                                width: list.width // qmllint disable unqualified
                                onClicked: scrim.controller.open_reader(reader.index) // qmllint disable unqualified
                            }
                        }
                    }
                }
            }

            Loader {
                width: parent.width
                active: !scrim.readers
                visible: active
                sourceComponent: EventSource {
                    controller: scrim.controller // qmllint disable unqualified
                }
            }
        }
    }
}
