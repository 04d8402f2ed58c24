import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The scrolling content of the selected section; its scroll position stays across sections. The
// profile and security sections are drawn by their own pages, or a stand-in until they exist.
Flickable {
    id: scroll
    required property SettingsDialogController controller
    readonly property int section: controller.section

    objectName: "settings-scroll"
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        width: scroll.width
        leftPadding: 28
        rightPadding: 28
        topPadding: 4
        bottomPadding: 28
        spacing: 24

        Loader {
            width: parent.width - 56
            sourceComponent: {
                switch (scroll.section) {
                case SettingsDialogController.Appearance:
                    return appearance;
                case SettingsDialogController.Notifications:
                    return notifications;
                case SettingsDialogController.Search:
                    return search;
                case SettingsDialogController.WhatsNew:
                    return whatsNew;
                case SettingsDialogController.Profile:
                    return profilePage;
                default:
                    return securityPage;
                }
            }
        }
        KLabel {
            objectName: "settings-status"
            visible: text !== ""
            width: parent.width - 56
            text: scroll.controller.statusText
            size: Theme.fontLabel
            colour: Theme.danger
            wrapMode: Text.Wrap
        }
    }

    Component {
        id: appearance
        AppearanceSection {
            controller: scroll.controller // qmllint disable unqualified
        }
    }
    Component {
        id: notifications
        OptionGroups {
            controller: scroll.controller // qmllint disable unqualified
            section: SettingsDialogController.Notifications
        }
    }
    Component {
        id: search
        SearchSection {
            controller: scroll.controller // qmllint disable unqualified
        }
    }
    Component {
        id: whatsNew
        WhatsNewSection {
            controller: scroll.controller // qmllint disable unqualified
        }
    }
    // One component each: with one for both, a switch between them kept the page loaded first.
    Component {
        id: profilePage
        SectionPage {
            controller: scroll.controller // qmllint disable unqualified
            account: true
        }
    }
    Component {
        id: securityPage
        SectionPage {
            controller: scroll.controller // qmllint disable unqualified
            account: false
        }
    }
}
