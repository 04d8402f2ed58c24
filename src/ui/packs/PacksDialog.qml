import QtQuick
import QtQuick.Dialogs
import Kivo.Ui
import Kivo.Ui.Packs

// The pack manager over the window: scrim, card 760 × 560 with the header, the pack list beside
// the editor, and the footer with the change count and the save and discard buttons.
Rectangle {
    id: scrim
    required property PacksViewController view

    objectName: "packs-scrim"
    anchors.fill: parent
    color: Theme.overlay

    MouseArea {
        anchors.fill: parent
        onPressed: scrim.view.close()
    }
    DialogCard {
        id: card
        objectName: "packs-card"
        focus: true
        anchors.horizontalCenter: parent.horizontalCenter
        y: 70
        width: 760
        height: Math.min(560, scrim.height - 70)
        radius: 16
        clip: true
        Keys.onPressed: event => {
            event.accepted = scrim.view.on_key_down(event.key);
        }
        MouseArea {
            anchors.fill: parent
        }
        Item {
            id: header
            width: parent.width
            height: 60
            KLabel {
                x: 20
                anchors.verticalCenter: parent.verticalCenter
                text: "Стикеры и эмодзи · " + scrim.view.roomName
                size: 15
                weight: 600
            }
            RoundIconButton {
                objectName: "packs-close"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                iconName: "xmark"
                text: "Закрыть"
                onClicked: scrim.view.close()
            }
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.divider
            }
        }
        KLabel {
            objectName: "packs-loading"
            visible: !scrim.view.loaded
            anchors.centerIn: parent
            text: "Загрузка…"
            size: 13
            colour: Theme.text_muted
        }
        Column {
            visible: scrim.view.loaded && scrim.view.loadFailed
            anchors.centerIn: parent
            spacing: 10
            KLabel {
                text: "Не удалось загрузить паки комнаты."
                size: 13
                colour: Theme.text_muted
            }
            TextButton {
                objectName: "packs-retry"
                anchors.horizontalCenter: parent.horizontalCenter
                label: "Повторить"
                variant: "secondary"
                onClicked: scrim.view.retry()
            }
        }
        Item {
            id: content
            visible: scrim.view.loaded && !scrim.view.loadFailed
            y: header.height
            width: parent.width
            height: parent.height - header.height - footer.height
            Rectangle {
                id: side
                width: 240
                height: parent.height
                color: Theme.panel
                ListView {
                    id: list
                    objectName: "packs-list"
                    x: 8
                    y: 8
                    width: parent.width - 16
                    height: parent.height - addRow.height - 16
                    clip: true
                    spacing: 2
                    model: scrim.view.packList
                    // Qt 6.4's qmllint does not know that a delegate declared here sees this file's ids.
                    // qmllint disable unqualified
                    delegate: KButton {
                        id: row
                        required property string key
                        required property string name
                        required property int count
                        required property string cover
                        required property bool dirty
                        required property bool selected
                        objectName: "pack-" + key
                        width: list.width
                        height: 44
                        text: name
                        onClicked: scrim.view.select_pack(key)
                        background: Rectangle {
                            radius: 8
                            color: row.selected ? Theme.selected : row.hovered ? Theme.tint_05 : "transparent"
                        }
                        ImageTile {
                            x: 8
                            anchors.verticalCenter: parent.verticalCenter
                            size: 32
                            framed: true
                            image: row.cover
                        }
                        Column {
                            x: 50
                            width: parent.width - 70
                            anchors.verticalCenter: parent.verticalCenter
                            KLabel {
                                width: parent.width
                                text: row.name
                                size: 13
                                weight: 500
                                ellipsis: true
                            }
                            KLabel {
                                text: row.count + " шт."
                                size: 11.5
                                colour: Theme.text_muted
                            }
                        }
                        Rectangle {
                            visible: row.dirty
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6
                            height: 6
                            radius: 3
                            color: Theme.accent
                        }
                    }
                }
                KButton {
                    id: addRow
                    objectName: "pack-add"
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 44
                    text: "Новый пак"
                    onClicked: if (!scrim.view.saving)
                        scrim.view.add_pack()
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: Theme.divider
                    }
                    Row {
                        x: 16
                        spacing: 8
                        anchors.verticalCenter: parent.verticalCenter
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "plus"
                            size: 12
                            stroke: 1.6
                            colour: Theme.accent_strong
                        }
                        KLabel {
                            text: "Новый пак"
                            size: 13
                            weight: 500
                            colour: Theme.accent_strong
                        }
                    }
                }
            }
            PackEditor {
                x: side.width
                width: parent.width - side.width
                height: parent.height
                view: scrim.view
                onPickRequested: if (!scrim.view.saving)
                    picker.open()
            }
        }
        Item {
            id: footer
            visible: content.visible
            anchors.bottom: parent.bottom
            width: parent.width
            height: visible ? 56 : 0
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.divider
            }
            KLabel {
                objectName: "packs-status"
                x: 20
                width: parent.width - 260
                anchors.verticalCenter: parent.verticalCenter
                text: scrim.view.error !== "" ? scrim.view.error : scrim.view.uploadsPending > 0 ? "Загружаем картинки…" : scrim.view.notice !== "" ? scrim.view.notice : scrim.view.changeCount > 0 ? "Изменений: " + scrim.view.changeCount : "Нет изменений"
                size: 12.5
                colour: scrim.view.error !== "" ? Theme.danger : Theme.text_muted
                ellipsis: true
            }
            Row {
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                TextButton {
                    objectName: "packs-discard"
                    label: "Отменить"
                    variant: "secondary"
                    onClicked: scrim.view.discard()
                }
                TextButton {
                    objectName: "packs-save"
                    label: scrim.view.saving ? "Сохраняем…" : "Сохранить"
                    enabled: scrim.view.canSave
                    opacity: enabled ? 1 : 0.5
                    onClicked: scrim.view.save()
                }
            }
        }
    }
    FileDialog {
        id: picker
        fileMode: FileDialog.OpenFiles
        acceptLabel: "Добавить"
        onAccepted: scrim.view.upload_urls(selectedFiles)
    }
}
