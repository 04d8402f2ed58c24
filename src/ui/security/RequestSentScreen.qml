import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// Our request went to the other devices; waiting for one of them.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        backId: "req-back"
        title: "Запрос отправлен"
        description: "Откройте другое приложение Matrix на устройстве, где вы уже вошли, и примите запрос на подтверждение."
        onBack: screen.view.back_to_choice()
    }
    WaitingRow {
        text: "Ожидаем ответа другого устройства…"
    }
    Row {
        Layout.alignment: Qt.AlignHCenter
        spacing: 6
        KLabel {
            text: "Не получается?"
            size: 12.5
            colour: Theme.text_muted
        }
        LinkText {
            objectName: "req-key"
            label: "Ключ восстановления"
            weight: 600
            onClicked: screen.view.use_key_instead()
        }
    }
}
