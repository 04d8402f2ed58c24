import QtQuick
import Kivo.Ui.Security

// The security dialog in its presentation: nothing, the onboarding page or the modal card.
Loader {
    id: dialog
    required property SecurityController view

    active: view.mode !== SecurityController.Mode.Closed
    focus: active
    sourceComponent: view.mode === SecurityController.Mode.Onboarding ? page : card

    Component {
        id: page
        SecurityPage {
            view: dialog.view  // qmllint disable unqualified
        }
    }
    Component {
        id: card
        SecurityCard {
            view: dialog.view  // qmllint disable unqualified
        }
    }
}
