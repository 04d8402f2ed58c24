import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The built-in release notes: per version its header (with the badge of the installed one and
// the date at the right end) and its bulleted items.
Column {
    id: section
    required property SettingsDialogController controller

    spacing: 24

    Repeater {
        model: section.controller.changelog
        delegate: Column {
            id: entry
            required property var modelData
            objectName: "changelog-" + modelData.version
            width: section.width // qmllint disable unqualified
            spacing: 8
            Item {
                width: parent.width
                height: Math.max(version.implicitHeight, date.implicitHeight)
                Row {
                    spacing: 8
                    anchors.verticalCenter: parent.verticalCenter
                    KLabel {
                        id: version
                        objectName: "changelog-version"
                        text: "Версия " + entry.modelData.version
                        size: 14
                        weight: 600
                    }
                    Rectangle {
                        objectName: "changelog-installed"
                        visible: entry.modelData.installed
                        anchors.verticalCenter: parent.verticalCenter
                        width: badge.implicitWidth + 14
                        height: badge.implicitHeight + 4
                        radius: height / 2
                        color: Theme.success_bg
                        KLabel {
                            id: badge
                            anchors.centerIn: parent
                            text: "установлена"
                            size: Theme.fontCaption
                            weight: 600
                            colour: Theme.success_text
                        }
                    }
                }
                KLabel {
                    id: date
                    objectName: "changelog-date"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: entry.modelData.date
                    size: Theme.fontSmall
                    colour: Theme.text_muted
                }
            }
            Repeater {
                model: entry.modelData.items
                delegate: Row {
                    id: item
                    required property string modelData
                    required property int index
                    objectName: "changelog-item-" + index
                    width: entry.width // qmllint disable unqualified
                    spacing: 8
                    KLabel {
                        id: bullet
                        text: "•"
                        size: Theme.fontBody
                        colour: Theme.text_muted
                    }
                    KLabel {
                        width: item.width - bullet.width - 8
                        text: item.modelData
                        size: Theme.fontBody
                        colour: Theme.text_secondary
                        lineHeight: 19
                        lineHeightMode: Text.FixedHeight
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
