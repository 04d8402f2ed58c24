import QtQuick
import Kivo.Ui.Emoji

// The picker's content, 348 × 392: the tabs (composer only), then the emoji or the sticker face.
// The host puts it on its popover surface; Escape anywhere inside asks the host to close it.
FocusScope {
    id: picker
    required property EmojiPickerController view

    objectName: "emoji-picker"
    focus: true
    width: 348
    height: 392
    Keys.onPressed: event => {
        event.accepted = picker.view.on_key_down(event.key);
    }

    Column {
        anchors.fill: parent

        Row {
            id: tabs
            visible: picker.view.hasTabs
            width: parent.width
            height: visible ? 34 : 0
            PickerTab {
                objectName: "tab-emoji"
                width: tabs.width / 2
                label: "Эмодзи"
                active: picker.view.tab === EmojiPickerController.Emoji
                onClicked: picker.view.on_tab_click(EmojiPickerController.Emoji)
            }
            PickerTab {
                objectName: "tab-stickers"
                width: tabs.width / 2
                label: "Стикеры"
                active: picker.view.tab === EmojiPickerController.Stickers
                onClicked: picker.view.on_tab_click(EmojiPickerController.Stickers)
            }
        }
        EmojiFace {
            visible: picker.view.tab === EmojiPickerController.Emoji
            focus: visible
            view: picker.view
            width: parent.width
            height: parent.height - tabs.height
        }
        StickerFace {
            visible: picker.view.tab === EmojiPickerController.Stickers
            view: picker.view
            width: parent.width
            height: parent.height - tabs.height
        }
    }
}
