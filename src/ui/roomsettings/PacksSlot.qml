import QtQuick
import Kivo.Ui.Packs

// The pack manager in a dialog slot of the main view, which hands its dialogs their controller.
Item {
    id: slot
    required property PacksViewController controller

    PacksDialog {
        anchors.fill: parent
        view: slot.controller
    }
}
