import QtQuick
import QtQuick.Layouts
import Kivo.Ui.Security

// The onboarding page until this device's state is known.
ColumnLayout {
    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Проверяем устройство…"
        description: "Загружаем ключи шифрования аккаунта."
    }
    WaitingRow {
        text: "Это займёт несколько секунд"
    }
}
