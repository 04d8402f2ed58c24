import QtQuick
import Kivo.Ui
import Kivo.Ui.Main
import Kivo.Ui.Security

// One dialog slot over the whole window: the dialog's own QML with its controller, or, for a
// dialog not built yet, a stand-in that says what it is.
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
    // Built dialogs draw their own scrim.
    color: slot === "security" || layer.built ? "transparent" : Theme.overlay
    // The keyboard moves into the dialog that opens.
    Component.onCompleted: {
        if (slot !== "security" && !layer.built)
            closeButton.forceActiveFocus();
    }

    // The keyboard stays in the topmost layer and comes back to its opener; Enter that no control
    // of the dialog took presses the dialog's main button.
    FocusFence {
        id: fence
        defaults: ["create", "poll-create", "invite-send", "edit-save", "access-save"]
    }
    Keys.onReturnPressed: event => event.accepted = fence.press_default()
    Keys.onEnterPressed: event => event.accepted = fence.press_default()

    MouseArea {
        anchors.fill: parent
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

    Rectangle {
        visible: layer.slot !== "security" && !built.active
        anchors.centerIn: parent
        width: 420
        height: column.implicitHeight + 48
        radius: 14
        color: Theme.surface
        border.color: Theme.dialog_border
        Column {
            id: column
            anchors {
                left: parent.left
                right: parent.right
                top: parent.top
                margins: 24
            }
            spacing: 12
            KLabel {
                objectName: "dialog-" + layer.slot + "-title"
                text: layer.title
                size: 17
                weight: 600
            }
            KLabel {
                width: parent.width
                text: layer.detail
                size: Theme.fontBody
                wrapMode: Text.WordWrap
                colour: Theme.text_muted
            }
            Row {
                spacing: 8
                TextButton {
                    objectName: "sign-out"
                    visible: layer.slot === "settings"
                    label: layer.view.signingOut ? "Выходим…" : "Выйти"
                    variant: "secondary"
                    onClicked: layer.view.sign_out()
                }
                TextButton {
                    id: closeButton
                    objectName: "dialog-" + layer.slot + "-close"
                    label: "Закрыть"
                    variant: "secondary"
                    // Later: closing takes this layer, and this button, away.
                    onClicked: {
                        const view = layer.view;
                        const slot = layer.slot;
                        Qt.callLater(() => view.close_dialog(slot));
                    }
                }
            }
        }
    }
}
