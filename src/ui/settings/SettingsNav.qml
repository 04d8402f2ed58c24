import QtQuick
import Kivo.Ui
import Kivo.Ui.Settings

// The section list: the account header, the six entries (Up and Down move between them), and at
// the foot the sign-out entry's place, the version line and the update link.
Rectangle {
    id: nav
    required property SettingsDialogController controller

    color: Theme.bg_sidebar
    // The card's left corners are round; Rectangle rounds all four, so the right ones are squared
    // again by the filler below (the card's clip is a plain box).
    radius: 14

    function focusSelected() {
        const entry = entries.itemAt(nav.controller.section);
        if (entry)
            entry.forceActiveFocus(Qt.TabFocusReason);
    }

    Rectangle {
        anchors {
            right: parent.right
            top: parent.top
            bottom: parent.bottom
        }
        width: nav.radius
        color: nav.color
    }
    Rectangle {
        anchors {
            right: parent.right
            top: parent.top
            bottom: parent.bottom
        }
        width: 1
        color: Theme.border
    }

    Column {
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            topMargin: 20
            leftMargin: 12
            rightMargin: 13
        }
        spacing: 2

        Row {
            objectName: "settings-account"
            leftPadding: 8
            rightPadding: 8
            bottomPadding: 18
            spacing: 10
            width: parent.width
            Avatar {
                size: 36
                fontSize: 13
                name: nav.controller.headerName === "Без имени" ? nav.controller.userId : nav.controller.headerName
                identity: nav.controller.userId
                image: nav.controller.avatar
            }
            Column {
                spacing: 2
                width: parent.width - 16 - 36 - 10
                anchors.verticalCenter: parent.verticalCenter
                KLabel {
                    objectName: "settings-name"
                    width: parent.width
                    text: nav.controller.headerName
                    size: Theme.fontText
                    weight: 600
                    ellipsis: true
                }
                KLabel {
                    width: parent.width
                    text: nav.controller.userId
                    size: Theme.fontCaption
                    colour: Theme.text_muted
                    font.family: Theme.monoFont
                    ellipsis: true
                }
            }
        }

        Repeater {
            id: entries
            model: nav.controller.sectionTitles
            delegate: NavEntry {
                required property int index
                required property string modelData
                width: parent.width  // qmllint disable unqualified
                objectName: modelData
                text: modelData
                selected: nav.controller.section === index // qmllint disable unqualified
                onClicked: nav.controller.select_section(index) // qmllint disable unqualified
                Keys.onUpPressed: {
                    nav.controller.select_next(-1); // qmllint disable unqualified
                    nav.focusSelected();
                }
                Keys.onDownPressed: {
                    nav.controller.select_next(1); // qmllint disable unqualified
                    nav.focusSelected();
                }
            }
        }
    }

    Column {
        anchors {
            left: parent.left
            right: parent.right
            bottom: parent.bottom
            bottomMargin: 14
            leftMargin: 12
            rightMargin: 13
        }
        // The account section's sign-out entry, when it is built.
        Loader {
            width: parent.width
            active: nav.controller.account !== null && String(nav.controller.accountFooterView) !== ""
            visible: active
            Component.onCompleted: if (active)
                setSource(nav.controller.accountFooterView, {
                        "controller": nav.controller.account
                    })
        }
        KLabel {
            objectName: "settings-version"
            topPadding: 6
            leftPadding: 10
            rightPadding: 10
            text: nav.controller.versionText
            size: Theme.fontCaption
            colour: Theme.text_muted
            font.family: Theme.monoFont
        }
        KButton {
            id: updates
            objectName: "check-updates"
            visible: nav.controller.updatesEnabled
            text: "Проверить обновления"
            topPadding: 2
            leftPadding: 10
            rightPadding: 10
            contentItem: KLabel {
                text: updates.text
                size: Theme.fontCaption
                weight: 600
                colour: Theme.accent_strong
            }
            background: Rectangle {
                radius: 4
                color: "transparent"
                FocusRing {
                    shown: updates.visualFocus
                }
            }
            onClicked: nav.controller.check_updates()
        }
    }
}
