import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// How to verify: another device, the recovery key, or later.
ColumnLayout {
    id: screen
    required property SecurityController view
    property bool onboarding: false

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Подтвердите это устройство"
        description: "Без подтверждения вы не увидите историю зашифрованных чатов, а собеседники — что это действительно вы."
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 10
        ChoiceRow {
            objectName: "by-device"
            focus: true
            badge: "DEV"
            title: "С другого устройства"
            subtitle: "Другое приложение, где вы уже вошли"
            onClicked: screen.view.request_verification()
        }
        ChoiceRow {
            objectName: "by-key"
            badge: "KEY"
            title: "Ключом восстановления"
            subtitle: "Тот, что вы сохранили при настройке резервной копии"
            onClicked: screen.view.show_key_entry()
        }
    }
    LinkText {
        objectName: "later"
        Layout.alignment: Qt.AlignHCenter
        label: screen.onboarding ? "Пропустить" : "Позже"
        colour: Theme.text_muted
        onClicked: screen.view.skip_or_later()
    }
}
