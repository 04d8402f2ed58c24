import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The theme cards, then the timeline and input options.
Column {
    id: section
    required property SettingsDialogController controller

    spacing: 24

    Column {
        width: section.width
        spacing: 10
        KLabel {
            text: "Тема"
            size: Theme.fontSmall
            weight: 600
            colour: Theme.text_muted
        }
        Row {
            id: cards
            width: parent.width
            spacing: 14
            readonly property real cardWidth: (width - 2 * spacing) / 3
            ThemeCard {
                objectName: "theme-light"
                width: cards.cardWidth
                text: "Светлая"
                mode: SettingsDialogController.Light
                controller: section.controller
            }
            ThemeCard {
                objectName: "theme-dark"
                width: cards.cardWidth
                text: "Тёмная"
                mode: SettingsDialogController.Dark
                controller: section.controller
            }
            ThemeCard {
                objectName: "theme-auto"
                width: cards.cardWidth
                text: "Как в системе"
                mode: SettingsDialogController.Auto
                controller: section.controller
            }
        }
    }
    OptionGroups {
        width: section.width
        controller: section.controller
        section: SettingsDialogController.Appearance
    }
}
