import QtQuick
import QtQuick.Layouts
import Kivo.Ui.Security

// We confirmed; the other device has not yet.
ColumnLayout {
    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Почти готово"
        description: "Подтвердите совпадение и на другом устройстве."
    }
    WaitingRow {
        text: "Ожидаем другое устройство…"
    }
}
