import QtQuick
import QtQuick.Layouts
import Kivo.Ui.Security

// Skipping on the onboarding page asks once more.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Пропустить подтверждение?"
        description: "Старые зашифрованные сообщения останутся недоступны, а у собеседников рядом с вашим именем появится предупреждение. Подтвердить можно позже в настройках."
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        FlowButton {
            objectName: "skip-back"
            label: "Назад"
            focus: true
            onClicked: screen.view.hide_skip_confirmation()
        }
        FlowButton {
            objectName: "skip-anyway"
            label: "Всё равно пропустить"
            variant: "danger"
            onClicked: screen.view.cancel_flow()
        }
    }
}
