import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The local search index: whether older history is loaded, its figures, the rebuild with its
// confirmation, and why the search runs on this computer.
Column {
    id: section
    required property SettingsDialogController controller

    spacing: 24

    SettingsGroup {
        width: section.width
        title: "Индекс на этом компьютере"
        SwitchRow {
            objectName: "index-history"
            width: parent.width
            title: "Загружать историю чатов"
            hint: "Новые сообщения попадают в поиск всегда, старые Kivo догружает в фоне"
            on: section.controller.indexHistory
            onClicked: section.controller.toggle_index_history()
        }
        StatRow {
            objectName: "index-count"
            width: parent.width
            label: "Проиндексировано"
            value: section.controller.indexedText
        }
        StatRow {
            objectName: "index-rooms"
            width: parent.width
            label: "Чаты с полной историей"
            value: section.controller.completeRoomsText
        }
        StatRow {
            objectName: "index-size"
            width: parent.width
            label: "Размер на диске"
            value: section.controller.diskSizeText
        }
    }

    Row {
        spacing: 8
        SettingsButton {
            objectName: "rebuild"
            visible: !section.controller.confirmRebuild
            text: "Пересобрать индекс"
            onClicked: section.controller.show_rebuild_confirm()
        }
        SettingsButton {
            objectName: "rebuild-yes"
            visible: section.controller.confirmRebuild
            text: "Пересобрать"
            colour: Theme.danger
            onClicked: section.controller.rebuild_index()
        }
        SettingsButton {
            objectName: "rebuild-no"
            visible: section.controller.confirmRebuild
            text: "Отмена"
            onClicked: section.controller.cancel_rebuild()
        }
        KLabel {
            visible: section.controller.confirmRebuild
            anchors.verticalCenter: parent.verticalCenter
            text: "Индекс будет удалён, а история чатов загрузится заново."
            size: Theme.fontSmall
            colour: Theme.text_muted
        }
    }

    KLabel {
        objectName: "index-about"
        width: section.width
        text: section.controller.indexProtectionText
        size: Theme.fontSmall
        colour: Theme.text_muted
        lineHeight: 18
        lineHeightMode: Text.FixedHeight
        wrapMode: Text.Wrap
    }
}
