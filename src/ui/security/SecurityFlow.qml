import QtQuick
import Kivo.Ui.Security

// The screen the controller chooses, in the card and on the onboarding page alike.
Loader {
    id: flow
    required property SecurityController view
    property bool onboarding: false

    focus: true
    sourceComponent: {
        switch (flow.view.screen) {
        case SecurityController.Loading:
            return loading;
        case SecurityController.SkipConfirm:
            return skip;
        case SecurityController.Choice:
            return choice;
        case SecurityController.KeyEntry:
            return keyEntry;
        case SecurityController.RequestSent:
            return requestSent;
        case SecurityController.IncomingRequest:
            return incoming;
        case SecurityController.Preparing:
            return preparing;
        case SecurityController.CompareEmoji:
            return emoji;
        case SecurityController.CompareDecimals:
            return decimals;
        case SecurityController.Waiting:
            return waiting;
        case SecurityController.Done:
            return done;
        case SecurityController.Failed:
            return failed;
        case SecurityController.NewRecoveryKey:
            return newKey;
        }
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
