import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Settings.Account

// The security section: this device's cross-signing and key backup, and the account's sessions.
Column {
    id: section
    required property AccountSettingsController controller

    spacing: 22
    Component.onCompleted: controller.open_security()

    Column {
        width: parent.width
        spacing: 8
        KLabel {
            text: "Шифрование"
            size: 12
            weight: 600
            colour: Theme.text_muted
        }
        Rectangle {
            width: parent.width
            height: status.implicitHeight
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Theme.border
            Column {
                id: status
                width: parent.width
                StatusRow {
                    objectName: "sec-cross-signing"
                    width: parent.width
                    ok: section.controller.deviceVerified
                    title: "Перекрёстная подпись"
                    description: section.controller.deviceVerified ? "Это устройство подтверждено, ваши сессии доверяют друг другу" : "Устройство не подтверждено — история зашифрованных чатов недоступна"
                    KButton {
                        id: verify
                        objectName: "sec-verify"
                        visible: !section.controller.deviceVerified
                        text: "Подтвердить"
                        implicitHeight: 30
                        implicitWidth: verifyLabel.implicitWidth + 24
                        onClicked: section.controller.verify()
                        KLabel {
                            id: verifyLabel
                            anchors.centerIn: parent
                            text: verify.text
                            size: 12
                            weight: 600
                            colour: Theme.on_accent
                        }
                        background: Rectangle {
                            radius: 8
                            color: Theme.accent
                            FocusRing {
                                shown: verify.visualFocus
                            }
                        }
                    }
                }
                StatusRow {
                    objectName: "sec-backup"
                    width: parent.width
                    divider: true
                    ok: section.controller.backup === AccountSettingsController.Active
                    title: "Резервная копия ключей"
                    description: section.controller.backupText
                    SettingsButton {
                        objectName: "sec-key"
                        label: "Ключ восстановления"
                        onClicked: section.controller.recovery_key()
                    }
                }
            }
        }
    }

    KLabel {
        width: parent.width
        text: "Неподтверждённые сессии не получают ключи для расшифровки новых сообщений."
        size: 12
        colour: Theme.text_muted
        wrapMode: Text.Wrap
        lineHeight: 17
        lineHeightMode: Text.FixedHeight
    }

    Column {
        width: parent.width
        spacing: 8
        RowLayout {
            width: parent.width
            spacing: 8
            KLabel {
                objectName: "devices-title"
                text: section.controller.devicesTitle
                size: 12
                weight: 600
                colour: Theme.text_muted
            }
            KLabel {
                objectName: "devices-notice"
                visible: section.controller.notice !== ""
                text: section.controller.notice
                size: 12
                colour: Theme.success_text
            }
            Item {
                Layout.fillWidth: true
            }
            KLabel {
                objectName: "devices-loading"
                visible: section.controller.devicesLoading
                text: "Загрузка…"
                size: 12
                colour: Theme.text_muted
            }
            LinkButton {
                objectName: "devices-refresh"
                visible: !section.controller.devicesLoading
                label: "Обновить"
                weight: 500
                onClicked: section.controller.refresh_devices()
            }
        }
        KLabel {
            objectName: "devices-failed"
            visible: section.controller.devicesBody === AccountSettingsController.Failed
            text: "Не удалось загрузить список устройств."
            size: 12.5
            colour: Theme.danger
        }
        KLabel {
            objectName: "devices-empty"
            visible: section.controller.devicesBody === AccountSettingsController.Empty
            text: "Сервер не вернул ни одной сессии."
            size: 12.5
            colour: Theme.text_muted
        }
        Rectangle {
            visible: section.controller.devicesBody === AccountSettingsController.List
            width: parent.width
            height: rows.implicitHeight
            radius: 12
            color: "transparent"
            border.width: 1
            border.color: Theme.border
            clip: true
            Column {
                id: rows
                width: parent.width
                Repeater {
                    model: section.controller.devices
                    DeviceRow {
                        width: rows.width  // qmllint disable unqualified
                        controller: section.controller  // qmllint disable unqualified
                    }
                }
            }
        }
        KLabel {
            objectName: "devices-unknown-note"
            visible: section.controller.devicesBody === AccountSettingsController.List && section.controller.unknownNote
            width: parent.width
            text: "Статус остальных сессий станет виден, когда это устройство будет подтверждено."
            size: 12
            colour: Theme.text_muted
            wrapMode: Text.Wrap
            lineHeight: 17
            lineHeightMode: Text.FixedHeight
        }
    }
}
