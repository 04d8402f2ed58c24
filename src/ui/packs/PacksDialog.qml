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
            height: 57
            Row {
                x: 20
                width: parent.width - 36
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                KLabel {
                    id: title
                    objectName: "packs-title"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Стикеры и эмодзи"
                    size: 16
                    weight: 700
                }
                KLabel {
                    objectName: "packs-room"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - title.width - close.width - (notice.visible ? notice.width + 8 : 0) - 16
                    text: scrim.view.roomName
                    size: 13
                    colour: Theme.text_muted
                    ellipsis: true
                }
                KLabel {
                    id: notice
                    objectName: "packs-notice"
                    visible: text !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    text: scrim.view.notice
                    size: 12
                    colour: Theme.success_text
                }
                KButton {
                    id: close
                    objectName: "packs-close"
                    anchors.verticalCenter: parent.verticalCenter
                    width: 28
                    height: 28
                    text: "Закрыть"
                    onClicked: scrim.view.close()
                    background: Rectangle {
                        radius: 14
                        color: close.hovered ? Theme.hover : Theme.control
                        FocusRing {
                            shown: close.visualFocus
                        }
                    }
                    Icon {
                        anchors.centerIn: parent
                        name: "xmark"
                        size: 10
                        stroke: 1.8
                        colour: Theme.text_muted
                    }
                }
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
                width: 220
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
                        required property string countText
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
                                text: row.name !== "" ? row.name : "Без названия"
                                size: 13
                                weight: 500
                                ellipsis: true
                            }
                            KLabel {
                                objectName: "pack-count-" + row.key
                                text: row.countText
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
            objectName: "packs-footer"
            visible: content.visible && scrim.view.showFooter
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
                text: scrim.view.footerMessage !== "" ? scrim.view.footerMessage : "Изменено паков: " + scrim.view.changeCount
                size: 12
                colour: scrim.view.footerMessage !== "" ? Theme.danger : Theme.text_muted
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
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
