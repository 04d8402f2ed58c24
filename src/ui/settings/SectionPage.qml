import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The profile or security section: the page its controller brings, or a stand-in.
Item {
    id: host
    required property SettingsDialogController controller
    required property bool account
    readonly property QtObject page: account ? controller.account : controller.security
    readonly property url view: account ? controller.accountView : controller.securityView

    implicitHeight: loader.active ? loader.implicitHeight : standIn.implicitHeight

    Loader {
        id: loader
        width: parent.width
        active: host.page !== null && String(host.view) !== ""
        Component.onCompleted: if (active)
            setSource(host.view, {
                    "controller": host.page
                })
    }
    KLabel {
        id: standIn
        objectName: "settings-stand-in"
        visible: !loader.active
        width: parent.width
        text: "Этот раздел ещё не готов."
        size: Theme.fontBody
        colour: Theme.text_muted
        wrapMode: Text.Wrap
    }
}
