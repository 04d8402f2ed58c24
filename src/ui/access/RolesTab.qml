import QtQuick
import Kivo.Ui
import Kivo.Ui.Access

// The roles tab: the hint, the owners, one card per role (highest first) with its member count,
// the arrows that reorder custom roles and, under the selected role, its editor; then "Новая роль".
Column {
    id: tab
    required property AccessController controller

    KLabel {
        objectName: "roles-hint"
        width: parent.width
        leftPadding: 8
        rightPadding: 8
        topPadding: 10
        bottomPadding: 6
        wrapMode: Text.Wrap
        size: 12
        text: tab.controller.canManageRoles ? "Выше — главнее. Стрелки меняют порядок ролей." : "Ваша роль не позволяет менять роли в этой комнате."
        colour: tab.controller.canManageRoles ? Theme.text_muted : Theme.danger
    }
    Row {
        objectName: "roles-owner"
        visible: tab.controller.ownersLine !== ""
        width: parent.width
        height: 46
        leftPadding: 8
        spacing: 10
        Item {
            width: 20
            height: parent.height
            Icon {
                anchors.centerIn: parent
                name: "lock"
                size: 11
                stroke: 1.5
                colour: Theme.text_muted
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: tab.width - 46
            spacing: 1
            KLabel {
                text: "Владелец"
                size: 13.5
                weight: 600
            }
            KLabel {
                width: parent.width
                ellipsis: true
                text: tab.controller.ownersLine
                size: 11.5
                colour: Theme.text_muted
            }
        }
    }
    // Up and Down move the keyboard focus between the role rows, as in any list.
    signal focusRoleWanted(int at)
    function focusRole(at: int) {
        focusRoleWanted(at);
    }

    // qmllint disable unqualified
    Repeater {
        id: roleCards
        model: tab.controller.roles
        Rectangle {
            id: roleCard
            required property var model
            required property int index

            Connections {
                target: tab
                function onFocusRoleWanted(at: int) {
                    if (at === roleCard.index)
                        roleCard.focusRow();
                }
            }

            function focusRow() {
                roleRow.forceActiveFocus(Qt.TabFocusReason);
            }

            width: tab.width
            height: roleRow.height + editor.height
            radius: 10
            color: model.selected ? Theme.selected : "transparent"
            KButton {
                id: roleRow
                objectName: "role-" + roleCard.model.roleId
                width: parent.width
                height: Math.max(46, names.implicitHeight + 12)
                text: roleCard.model.name
                onClicked: tab.controller.toggle_role(roleCard.model.roleId)
                Keys.onUpPressed: tab.focusRole(roleCard.index - 1)
                Keys.onDownPressed: tab.focusRole(roleCard.index + 1)
                background: Rectangle {
                    radius: 10
                    color: "transparent"
                    FocusRing {
                        shown: roleRow.visualFocus
                    }
                }
                Item {
                    id: lockBox
                    x: 8
                    width: 20
                    height: parent.height
                    Icon {
                        visible: roleCard.model.locked
                        anchors.centerIn: parent
                        name: "lock"
                        size: 11
                        stroke: 1.5
                        colour: Theme.text_muted
                    }
                }
                Column {
                    id: names
                    anchors {
                        left: lockBox.right
                        leftMargin: 10
                        right: arrows.left
                        rightMargin: 10
                        verticalCenter: parent.verticalCenter
                    }
                    spacing: 1
                    Row {
                        width: parent.width
                        spacing: 6
                        ColorDot {
                            anchors.verticalCenter: parent.verticalCenter
                            colourText: roleCard.model.colour
                            diameter: 8
                        }
                        KLabel {
                            width: parent.width - 14
                            ellipsis: true
                            text: roleCard.model.name
                            size: 13.5
                            weight: 600
                        }
                    }
                    KLabel {
                        objectName: "role-status-" + roleCard.model.roleId
                        width: parent.width
                        ellipsis: true
                        text: roleCard.model.status
                        size: 11.5
                        colour: Theme.text_muted
                    }
                }
                Row {
                    id: arrows
                    anchors {
                        right: indicator.left
                        rightMargin: 10
                        verticalCenter: parent.verticalCenter
                    }
                    spacing: 2
                    visible: roleCard.model.movable
                    width: visible ? implicitWidth : 0
                    Repeater {
                        model: [{
                                "prefix": "up-",
                                "icon": "chevron-up",
                                "step": -1
                            }, {
                                "prefix": "down-",
                                "icon": "chevron-down",
                                "step": 1
                            }]
                        KButton {
                            id: arrow
                            required property var modelData
                            readonly property bool available: modelData.step < 0 ? roleCard.model.upEnabled : roleCard.model.downEnabled

                            objectName: modelData.prefix + roleCard.model.roleId
                            text: modelData.step < 0 ? "Выше" : "Ниже"
                            width: 22
                            height: 22
                            pointer: available
                            opacity: available ? 1 : 0.3
                            onClicked: tab.controller.move_role(roleCard.model.roleId, modelData.step)
                            Icon {
                                anchors.centerIn: parent
                                name: arrow.modelData.icon
                                size: 10
                                stroke: 1.6
                                colour: Theme.text_muted
                            }
                            background: Rectangle {
                                radius: 6
                                color: arrow.available && arrow.hovered ? Theme.hover : "transparent"
                                FocusRing {
                                    shown: arrow.visualFocus
                                }
                            }
                        }
                    }
                }
                Icon {
                    id: indicator
                    anchors {
                        right: parent.right
                        rightMargin: 8
                        verticalCenter: parent.verticalCenter
                    }
                    name: roleCard.model.selected ? "chevron-up" : "chevron-down"
                    size: 10
                    stroke: 1.6
                    colour: Theme.text_muted
                }
            }
            Loader {
                id: editor
                anchors.top: roleRow.bottom
                width: parent.width
                height: item ? (item as Item).implicitHeight : 0
                active: roleCard.model.selected
                sourceComponent: RoleEditor {
                    width: roleCard.width
                    controller: tab.controller
                }
            }
        }
    }
    // qmllint enable unqualified
    KButton {
        id: addRole
        objectName: "role-add"
        visible: tab.controller.canManageRoles
        width: parent.width
        height: 38
        text: "Новая роль"
        onClicked: tab.controller.create_role()
        background: Rectangle {
            radius: 10
            color: addRole.hovered ? Theme.hover : "transparent"
            FocusRing {
                shown: addRole.visualFocus
            }
        }
        Row {
            x: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Item {
                width: 20
                height: 20
                Icon {
                    anchors.centerIn: parent
                    name: "plus"
                    size: 12
                    stroke: 1.6
                    colour: Theme.accent_strong
                }
            }
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                text: "Новая роль"
                size: 13
                weight: 500
                colour: Theme.accent_strong
            }
        }
    }
}
