import QtQuick
import QtQuick.Templates as T
import Kivo.Ui
import Kivo.Ui.Access

// The roles-and-permissions dialog over the whole window: a dimmed scrim and one card with the
// room's name, the tab switch, the tab's body, the footer with the pending changes and the role
// menu of a permission row. Every rule is the controller's.
Rectangle {
    id: scrim
    required property AccessController controller
    // Where the role menu opens, in card coordinates: the click point or the chooser's middle.
    property point menuAnchor

    objectName: "access-scrim"
    color: Theme.overlay
    Component.onCompleted: card.forceActiveFocus()

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.close()
    }

    DialogCard {
        id: card
        objectName: "access-card"
        anchors.horizontalCenter: parent.horizontalCenter
        y: 70
        width: 540
        height: Math.max(320, Math.min(660, scrim.height - 110, header.height + tabSwitch.height + body.contentHeight + footer.height))
        radius: 16
        clip: true
        focus: true
        Keys.onEscapePressed: event => {
            scrim.controller.escape();
            event.accepted = true;
        }

        // A press inside the card never reaches the scrim.
        MouseArea {
            anchors.fill: parent
        }

        Item {
            id: header
            width: parent.width
            height: 56
            KLabel {
                objectName: "access-title"
                anchors {
                    left: parent.left
                    leftMargin: 20
                    right: notice.left
                    rightMargin: notice.visible ? 10 : 0
                    verticalCenter: closeButton.verticalCenter
                }
                text: scrim.controller.roomName
                size: 16
                weight: 700
                ellipsis: true
            }
            KLabel {
                id: notice
                objectName: "access-notice"
                anchors {
                    right: closeButton.left
                    rightMargin: visible ? 10 : 0
                    verticalCenter: closeButton.verticalCenter
                }
                visible: scrim.controller.notice !== ""
                width: visible ? implicitWidth : 0
                text: scrim.controller.notice
                size: 12
                colour: Theme.success_text
            }
            KButton {
                id: closeButton
                objectName: "access-close"
                text: "Закрыть"
                anchors {
                    right: parent.right
                    rightMargin: 16
                    top: parent.top
                    topMargin: 16
                }
                width: 28
                height: 28
                onClicked: scrim.controller.close()
                Icon {
                    anchors.centerIn: parent
                    name: "xmark"
                    size: 10
                    stroke: 1.8
                    colour: Theme.text_muted
                }
                background: Rectangle {
                    radius: 14
                    color: Theme.tint_07
                    FocusRing {
                        shown: closeButton.visualFocus
                    }
                }
            }
        }

        AccessTabs {
            id: tabSwitch
            anchors.top: header.bottom
            width: parent.width
            controller: scrim.controller
        }

        Flickable {
            id: body
            objectName: "access-scroll"
            anchors {
                top: tabSwitch.bottom
                bottom: footer.top
                left: parent.left
                right: parent.right
                leftMargin: 20
                rightMargin: 20
            }
            clip: true
            contentWidth: width
            contentHeight: content.implicitHeight + 16
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: content
                width: body.width
                spacing: 2

                Column {
                    visible: !scrim.controller.hasTable
                    width: parent.width
                    topPadding: 24
                    spacing: 12
                    KLabel {
                        objectName: "access-body-text"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: scrim.controller.bodyText
                        size: 12.5
                        colour: scrim.controller.loadState === AccessController.Failed ? Theme.danger : Theme.text_muted
                    }
                    AccessButton {
                        objectName: "access-retry"
                        visible: scrim.controller.loadState === AccessController.Failed
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 160
                        label: "Повторить"
                        onClicked: scrim.controller.load()
                    }
                }
                RolesTab {
                    visible: scrim.controller.hasTable && scrim.controller.tab === AccessController.Roles
                    width: parent.width
                    controller: scrim.controller
                }
                PermissionsTab {
                    visible: scrim.controller.hasTable && scrim.controller.tab === AccessController.Permissions
                    width: parent.width
                    controller: scrim.controller
                    card: card
                    onMenuRequested: (row, at) => {
                        scrim.menuAnchor = at;
                        scrim.controller.open_permission_menu(row);
                    }
                }
            }
        }

        Rectangle {
            id: footer
            objectName: "access-footer"
            anchors.bottom: parent.bottom
            width: parent.width
            visible: scrim.controller.showFooter
            height: visible ? footerColumn.implicitHeight + 28 : 0
            color: Theme.surface
            // The card's bottom corners are round and its clip is a plain box: the footer rounds
            // its own corners, and the filler squares the top ones again.
            radius: 16
            Rectangle {
                width: parent.width
                height: footer.radius
                color: footer.color
            }
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.divider
            }
            Column {
                id: footerColumn
                anchors {
                    left: parent.left
                    right: parent.right
                    top: parent.top
                    margins: 14
                }
                spacing: 10
                Column {
                    objectName: "access-summary"
                    visible: scrim.controller.summary.length > 0
                    width: parent.width
                    spacing: 3
                    KLabel {
                        text: "Изменится"
                        size: 11
                        weight: 600
                        colour: Theme.text_muted
                    }
                    // qmllint disable unqualified
                    Repeater {
                        model: scrim.controller.summaryLines
                        KLabel {
                            required property string modelData
                            width: footerColumn.width
                            elide: Text.ElideRight
                            text: modelData
                            size: 12
                        }
                    }
                    // qmllint enable unqualified
                    KLabel {
                        objectName: "access-summary-more"
                        visible: scrim.controller.summaryMore > 0
                        text: "и ещё " + scrim.controller.summaryMore
                        size: 12
                        colour: Theme.text_muted
                    }
                }
                KLabel {
                    objectName: "access-error"
                    visible: text !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: scrim.controller.errorLine
                    size: 12
                    colour: Theme.danger
                    lineHeight: 17
                    lineHeightMode: Text.FixedHeight
                }
                Row {
                    visible: !scrim.controller.confirming
                    width: parent.width
                    spacing: 8
                    AccessButton {
                        objectName: "access-reset"
                        width: (parent.width - 8) / 2
                        label: "Отменить"
                        available: !scrim.controller.saving
                        onClicked: scrim.controller.reset_edits()
                    }
                    AccessButton {
                        objectName: "access-save"
                        width: (parent.width - 8) / 2
                        kind: 1
                        label: scrim.controller.saving ? "Сохраняем…" : "Сохранить"
                        available: scrim.controller.hasChanges && !scrim.controller.saving
                        onClicked: scrim.controller.request_save()
                    }
                }
                Rectangle {
                    objectName: "access-confirmation"
                    visible: scrim.controller.confirming
                    width: parent.width
                    height: visible ? confirmColumn.implicitHeight + 24 : 0
                    radius: 10
                    color: Theme.warning_bg
                    Column {
                        id: confirmColumn
                        anchors {
                            left: parent.left
                            right: parent.right
                            top: parent.top
                            margins: 12
                        }
                        spacing: 8
                        // qmllint disable unqualified
                        Repeater {
                            model: scrim.controller.confirmation
                            KLabel {
                                required property string modelData
                                width: confirmColumn.width
                                wrapMode: Text.Wrap
                                text: modelData
                                size: 12.5
                                weight: 500
                                lineHeight: 17
                                lineHeightMode: Text.FixedHeight
                            }
                        }
                        // qmllint enable unqualified
                        Row {
                            width: parent.width
                            spacing: 8
                            AccessButton {
                                objectName: "access-back"
                                width: (parent.width - 8) / 2
                                label: "Назад"
                                onClicked: scrim.controller.cancel_save()
                            }
                            AccessButton {
                                objectName: "access-confirm"
                                width: (parent.width - 8) / 2
                                kind: 2
                                label: "Сохранить"
                                available: !scrim.controller.saving
                                onClicked: scrim.controller.confirm_save()
                            }
                        }
                    }
                }
            }
        }

        T.Popup {
            id: roleMenu
            parent: card
            x: Math.max(8, Math.min(card.width - width - 8, scrim.menuAnchor.x - 200))
            y: scrim.menuAnchor.y + 12
            width: 220
            padding: 5
            modal: false
            focus: true
            visible: scrim.controller.menuRow >= 0
            closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
            onClosed: scrim.controller.close_permission_menu()
            onOpened: focusFirst.start()
            // The entries exist once the popup is laid out: the keyboard moves to the first then.
            Timer {
                id: focusFirst
                interval: 0
                onTriggered: {
                    const first = entries.itemAt(0);
                    if (first)
                        first.forceActiveFocus(Qt.TabFocusReason);
                }
            }
            background: PopoverSurface {
                radius: 10
            }
            // qmllint disable unqualified
            Column {
                objectName: "access-role-menu"
                Repeater {
                    id: entries
                    model: scrim.controller.menu
                    MenuRow {
                        id: entry
                        required property var model
                        required property int index

                        objectName: "pm-" + model.roleId
                        width: roleMenu.availableWidth
                        label: model.label
                        checked: model.checked
                        onClicked: scrim.controller.permission_menu_item(entry.model.roleId)
                        Keys.onDownPressed: entries.itemAt((index + 1) % entries.count).forceActiveFocus()
                        Keys.onUpPressed: entries.itemAt((index + entries.count - 1) % entries.count).forceActiveFocus()
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
