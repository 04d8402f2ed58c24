import QtQuick
import Kivo.Ui.Security

// The screen the controller chooses, in the card and on the onboarding page alike.
Loader {
    id: flow
    required property SecurityController view
    property bool onboarding: false

    focus: true
    sourceComponent: {
        // The 6.4 linter takes "Screen" for QtQuick's attached type; the scoped enum is the controller's.
        // qmllint disable type
        switch (flow.view.screen) {
        case SecurityController.Screen.Loading:
            return loading;
        case SecurityController.Screen.SkipConfirm:
            return skip;
        case SecurityController.Screen.Choice:
            return choice;
        case SecurityController.Screen.KeyEntry:
            return keyEntry;
        case SecurityController.Screen.RequestSent:
            return requestSent;
        case SecurityController.Screen.IncomingRequest:
            return incoming;
        case SecurityController.Screen.Preparing:
            return preparing;
        case SecurityController.Screen.CompareEmoji:
            return emoji;
        case SecurityController.Screen.CompareDecimals:
            return decimals;
        case SecurityController.Screen.Waiting:
            return waiting;
        case SecurityController.Screen.Done:
            return done;
        case SecurityController.Screen.Failed:
            return failed;
        case SecurityController.Screen.NewRecoveryKey:
            return newKey;
        }
        // qmllint enable type
        return null;
    }

    Component {
        id: loading
        LoadingScreen {
        }
    }
    Component {
        id: skip
        SkipConfirmScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: choice
        ChoiceScreen {
            view: flow.view  // qmllint disable unqualified
            onboarding: flow.onboarding  // qmllint disable unqualified
        }
    }
    Component {
        id: keyEntry
        KeyEntryScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: requestSent
        RequestSentScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: incoming
        IncomingRequestScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: preparing
        PreparingScreen {
        }
    }
    Component {
        id: emoji
        EmojiScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: decimals
        DecimalsScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: waiting
        WaitingScreen {
        }
    }
    Component {
        id: done
        DoneScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: failed
        FailedScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
    Component {
        id: newKey
        NewRecoveryKeyScreen {
            view: flow.view  // qmllint disable unqualified
        }
    }
}
