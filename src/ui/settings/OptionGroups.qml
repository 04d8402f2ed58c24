import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The switch rows of one section, group by group; a click anywhere on a row flips its preference.
Column {
    id: groups
    required property SettingsDialogController controller
    required property int section

    spacing: 24

    Repeater {
        model: groups.controller.groups(groups.section)
        delegate: SettingsGroup {
            id: group
            required property var modelData
            width: groups.width // qmllint disable unqualified
            title: modelData.title
            Repeater {
                model: group.modelData.rows
                delegate: SwitchRow {
                    required property var modelData
                    width: group.width // qmllint disable unqualified
                    objectName: modelData.id
                    title: modelData.title
                    hint: modelData.hint
                    divider: modelData.divider
                    on: groups.controller.options[modelData.id] === true // qmllint disable unqualified
                    onClicked: groups.controller.toggle_pref(modelData.id) // qmllint disable unqualified
                }
            }
        }
    }
}
