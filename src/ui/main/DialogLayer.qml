import QtQuick
import Kivo.Ui
import Kivo.Ui.Main
import Kivo.Ui.Security

// One dialog slot over the whole window: the dialog's own QML with its controller.
Rectangle {
    id: layer
    required property MainViewController view
    property string slot
    property string title
    property string detail
    property url source
    property bool built: false
    property QtObject controller

    objectName: "dialog-" + slot
    // Every dialog draws its own scrim.
    color: "transparent"

    // The keyboard stays in the topmost layer and comes back to its opener; Enter that no control
    // of the dialog took presses the dialog's main button.
    FocusFence {
        id: fence
        defaults: ["create", "poll-create", "invite-send", "edit-save", "access-save"]
    }
    Keys.onReturnPressed: event => event.accepted = fence.press_default()
    Keys.onEnterPressed: event => event.accepted = fence.press_default()

    // Takes the hover too: nothing under an open dialog shows its hover state or tooltip.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
    }

    // The security dialog draws its own page or card.
    SecurityDialog {
        anchors.fill: parent
        active: layer.slot === "security"
        view: layer.view.security
    }

    Loader {
        id: built
        anchors.fill: parent
        active: layer.built
        Component.onCompleted: {
            if (active)
                setSource(layer.source, {
                        "controller": layer.controller
                    });
        }
    }
}
