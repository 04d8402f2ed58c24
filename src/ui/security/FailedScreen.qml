import QtQuick
import QtQuick.Layouts
import Kivo.Ui.Security

// The verification was cancelled or failed, with the reason.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Подтверждение отменено"
        description: screen.view.failedText
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        FlowButton {
            objectName: "failed-close"
            visible: screen.view.verifyingNewDevice
            label: "Закрыть"
            variant: "secondary"
            onClicked: screen.view.cancel_flow()
        }
        FlowButton {
            objectName: "failed-key"
            visible: !screen.view.verifyingNewDevice
            label: "Ключ восстановления"
            variant: "secondary"
            onClicked: screen.view.show_key_entry()
        }
        FlowButton {
            objectName: "failed-retry"
            visible: !screen.view.verifyingNewDevice
            label: "Попробовать снова"
            focus: true
            onClicked: screen.view.show_choice()
        }
    }
}
