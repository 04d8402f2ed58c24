import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// Verified, or the recovery key unlocked the keys.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    Rectangle {
        Layout.preferredWidth: 52
        Layout.preferredHeight: 52
        radius: 26
        color: Theme.success_bg
        Icon {
            anchors.centerIn: parent
            name: "check"
            size: 26
            stroke: 2.2
            colour: Theme.success_text
        }
    }
    StepHeader {
        Layout.fillWidth: true
        title: screen.view.verifyingNewDevice ? "Новый вход подтверждён" : "Устройство подтверждено"
        description: screen.view.verifyingNewDevice ? "Устройства доверяют друг другу. Можно продолжить работу в новом клиенте." : "Восстанавливаем ключи из резервной копии — старые сообщения расшифруются в течение минуты."
    }
    TextButton {
        objectName: "done"
        Layout.fillWidth: true
        implicitHeight: 44
        fontSize: 14
        focus: true
        label: screen.view.verifyingNewDevice ? "Готово" : "Перейти к чатам"
        onClicked: screen.view.cancel_flow()
    }
}
