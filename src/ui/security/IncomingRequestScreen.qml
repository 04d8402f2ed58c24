import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// Another device of the account asks to be verified.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Подтвердить новый вход?"
        description: "Устройство «" + Kit.outside(screen.view.deviceName) + "» запрашивает подтверждение вашего аккаунта. Принимайте запрос, только если вы сами начали этот вход."
    }
    KLabel {
        objectName: "request-device-id"
        Layout.fillWidth: true
        text: screen.view.requestDetail === "" ? "" : "ID устройства: " + screen.view.requestDetail
        size: 12
        colour: Theme.text_muted
        font.family: Theme.monoFont
        wrapMode: Text.WrapAnywhere
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        FlowButton {
            objectName: "decline"
            label: "Отклонить"
            variant: "danger"
            onClicked: screen.view.cancel_flow()
        }
        FlowButton {
            objectName: "accept"
            label: "Принять"
            focus: true
            onClicked: screen.view.accept_request()
        }
    }
}
