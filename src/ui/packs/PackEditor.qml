import QtQuick
import Kivo.Ui
import Kivo.Ui.Packs

// The selected pack: name, usage, the image grid with the add tile, the selected image's card and
// the delete area. Without packs it offers to create one.
Flickable {
    id: editor
    required property PacksViewController view
    signal pickRequested

    objectName: "pack-editor"
    clip: true
    contentHeight: column.height + 40
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        visible: editor.view.hasSelection
        x: 20
        y: 20
        width: editor.width - 40
        spacing: 16

        Rectangle {
            width: parent.width
            height: 36
            radius: 8
            color: Theme.input_bg
            border.width: 1
            border.color: Theme.input_border
            TextInput {
                id: nameInput
                objectName: "pack-name"
                activeFocusOnTab: true
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                verticalAlignment: TextInput.AlignVCenter
                enabled: !editor.view.saving
                text: editor.view.selectedName
                color: Theme.text
                font.family: Theme.uiFont
                font.pointSize: 14 * 0.75
                Accessible.role: Accessible.EditableText
                Accessible.name: "Название пака"
                onTextEdited: editor.view.set_name(text)
            }
        }
        Row {
            width: parent.width
            spacing: 4
            // qmllint disable unqualified
            Repeater {
                model: ["Стикеры и эмодзи", "Только стикеры", "Только эмодзи"]
                KButton {
                    id: segment
                    required property int index
                    required property string modelData
                    objectName: "usage" + index
                    width: (parent.width - 8) / 3
                    height: 26
                    text: modelData
                    onClicked: editor.view.set_usage(index)
                    background: Rectangle {
                        radius: 7
                        color: editor.view.usageIndex === segment.index ? Theme.surface : Theme.tint_05
                    }
                    KLabel {
                        anchors.centerIn: parent
                        text: segment.modelData
                        size: 12
                        weight: 600
                        colour: editor.view.usageIndex === segment.index ? Theme.text : Theme.text_muted
                    }
                }
            }
        }
        Item {
            width: parent.width
            height: pick.implicitHeight
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 6
                KLabel {
                    text: "Картинки"
                    size: 12
                    weight: 600
                    colour: Theme.text_muted
                }
                KLabel {
                    objectName: "image-count"
                    text: editor.view.imageCount
                    size: 12
                    weight: 500
                    colour: Theme.text_muted
                }
            }
            KButton {
                id: pick
                objectName: "pick-images"
                anchors.right: parent.right
                implicitWidth: pickLabel.implicitWidth
                implicitHeight: pickLabel.implicitHeight
                text: "Выбрать файлы"
                onClicked: editor.pickRequested()
                background: null
                KLabel {
                    id: pickLabel
                    text: "Выбрать файлы"
                    size: 11.5
                    weight: 500
                    colour: Theme.accent_strong
                }
            }
        }
        Flow {
            width: parent.width
            spacing: 8
            // qmllint disable unqualified
            Repeater {
                model: editor.view.images
                KButton {
                    id: tile
                    required property string imageId
                    required property string shortcode
                    required property string image
                    required property bool cover
                    required property bool selected
                    required property bool valid
                    objectName: "tile-" + imageId
                    width: 80
                    height: 86
                    text: shortcode
                    onClicked: editor.view.toggle_image(imageId)
                    background: Rectangle {
                        radius: 10
                        color: tile.selected ? Theme.selected : Theme.tint_05
                    }
                    ImageTile {
                        y: 7
                        anchors.horizontalCenter: parent.horizontalCenter
                        size: 54
                        image: tile.image
                    }
                    KLabel {
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: 6
                        x: 4
                        width: parent.width - 8
                        horizontalAlignment: Text.AlignHCenter
                        text: ":" + tile.shortcode + ":"
                        font.family: Theme.monoFont
                        size: 10.5
                        colour: tile.valid ? Theme.text_secondary : Theme.danger
                        ellipsis: true
                    }
                    KLabel {
                        visible: tile.cover
                        anchors.right: parent.right
                        anchors.rightMargin: 6
                        y: 4
                        text: "★"
                        size: 11
                        colour: Theme.accent_strong
                    }
                }
            }
            // qmllint disable unqualified
            Repeater {
                model: editor.view.uploadsPending
                Rectangle {
                    required property int index
                    objectName: "uploading" + index
                    width: 80
                    height: 86
                    radius: 10
                    color: Theme.tint_05
                    KLabel {
                        anchors.centerIn: parent
                        text: "…"
                        size: 14
                        weight: 700
                        colour: Theme.text_muted
                    }
                }
            }
            KButton {
                objectName: "tile-add"
                width: 80
                height: 86
                text: "Добавить"
                onClicked: editor.pickRequested()
                background: Rectangle {
                    radius: 10
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.divider
                }
                Column {
                    anchors.centerIn: parent
                    spacing: 6
                    Icon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: "plus"
                        size: 16
                        stroke: 1.6
                        colour: Theme.accent_strong
                    }
                    KLabel {
                        text: "Добавить"
                        size: 11.5
                        weight: 500
                        colour: Theme.accent_strong
                    }
                }
            }
        }
        Column {
            visible: editor.view.hasImageSelection
            width: parent.width
            spacing: 8
            Rectangle {
                width: parent.width
                height: 32
                radius: 8
                color: Theme.input_bg
                border.width: 1
                border.color: Theme.input_border
                TextInput {
                    objectName: "image-shortcode"
                    activeFocusOnTab: true
                    anchors.fill: parent
                    anchors.leftMargin: 10
                    verticalAlignment: TextInput.AlignVCenter
                    text: editor.view.selectedShortcode
                    color: Theme.text
                    font.family: Theme.monoFont
                    font.pointSize: 12.5 * 0.75
                    Accessible.role: Accessible.EditableText
                    Accessible.name: "shortcode"
                    onTextEdited: editor.view.set_shortcode(text)
                }
            }
            Row {
                spacing: 16
                TextButton {
                    objectName: "image-cover"
                    label: editor.view.selectedIsCover ? "Убрать с обложки" : "Сделать обложкой"
                    variant: "secondary"
                    onClicked: editor.view.toggle_cover()
                }
                TextButton {
                    objectName: "image-remove"
                    label: "Удалить картинку"
                    variant: "danger"
                    onClicked: editor.view.remove_image()
                }
            }
        }
        TextButton {
            objectName: "pack-delete"
            visible: !editor.view.confirmDelete
            label: "Удалить пак"
            variant: "danger"
            onClicked: editor.view.ask_delete_pack()
        }
        Rectangle {
            visible: editor.view.confirmDelete
            width: parent.width
            height: confirm.height + 24
            radius: 10
            color: Theme.warning_bg
            Column {
                id: confirm
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                KLabel {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: "Удалить пак «" + Kit.outside(editor.view.selectedName) + "»? Его стикеры и эмодзи пропадут у всех участников комнаты."
                    size: 12.5
                    weight: 500
                }
                Row {
                    spacing: 8
                    TextButton {
                        objectName: "pack-delete-cancel"
                        label: "Отмена"
                        variant: "secondary"
                        onClicked: editor.view.cancel_delete_pack()
                    }
                    TextButton {
                        objectName: "pack-delete-ok"
                        label: "Удалить пак"
                        variant: "danger"
                        onClicked: editor.view.delete_selected_pack()
                    }
                }
            }
        }
    }
    // No pack to edit: what packs are, and the first one to make.
    Column {
        objectName: "pack-empty"
        visible: !editor.view.hasSelection
        anchors.centerIn: parent
        width: Math.min(320, editor.width - 40)
        spacing: 12
        KLabel {
            objectName: "pack-empty-title"
            anchors.horizontalCenter: parent.horizontalCenter
            text: editor.view.packCount === 0 ? "В комнате пока нет паков" : "Выберите пак слева"
            size: 14
            weight: 600
        }
        KLabel {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Пак — это набор картинок, которые участники комнаты могут отправлять как стикеры или вставлять как эмодзи."
            size: 12.5
            colour: Theme.text_muted
        }
        KButton {
            id: create
            objectName: "pack-create"
            visible: editor.view.packCount === 0
            anchors.horizontalCenter: parent.horizontalCenter
            width: createLabel.implicitWidth + 28
            height: 34
            text: "Создать пак"
            onClicked: editor.view.add_pack()
            background: Rectangle {
                radius: 8
                color: Theme.accent
                opacity: create.hovered ? 0.88 : 1
                FocusRing {
                    shown: create.visualFocus
                }
            }
            KLabel {
                id: createLabel
                anchors.centerIn: parent
                text: "Создать пак"
                size: 13
                weight: 600
                colour: Theme.on_accent
            }
        }
    }
}
