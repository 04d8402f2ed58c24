import QtQuick
import QtQuick.Layouts
import Kivo.Ui.Security

// A request was accepted; the keys are being exchanged.
ColumnLayout {
    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Подключаемся…"
        description: "Готовим сравнение эмодзи."
    }
    WaitingRow {
        text: "Обмениваемся ключами…"
    }
}
