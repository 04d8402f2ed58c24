import QtQuick
import Kivo.Ui
import Kivo.Ui.Access

// The editor under the selected role: its name and colour, its members with a way to take the
// role from them, a search that offers other members for it, and the button that deletes it.
Column {
    id: panel
    required property AccessController controller
    readonly property var role: controller.editor

    leftPadding: 38
    rightPadding: 10
    bottomPadding: 12
    spacing: 10
    readonly property real inner: width - leftPadding - rightPadding

    KLabel {
        objectName: "role-above-notice"
        visible: panel.role.aboveMe ?? false
        width: panel.inner
        wrapMode: Text.Wrap
        text: "Роль выше вашей: менять её и назначать в неё нельзя."
        size: 12
        colour: Theme.text_muted
    }
    Rectangle {
        visible: !(panel.role.aboveMe ?? true) && (panel.role.canManage ?? false)
        width: panel.inner
        height: 32
        radius: 8
        color: Theme.input_bg
        border.width: 1
        border.color: Theme.input_border
        opacity: panel.role.canEditNames ? 1 : 0.6
        TextInput {
            id: nameInput
            objectName: "role-name"
            anchors {
                left: parent.left
                right: parent.right
                leftMargin: 10
                rightMargin: 10
                verticalCenter: parent.verticalCenter
            }
            clip: true
            enabled: panel.role.canEditNames ?? false
            text: panel.role.name ?? ""
            color: Theme.text
            selectionColor: Theme.accent_soft
            font.family: Theme.uiFont
            font.pointSize: 13 * 0.75
            activeFocusOnTab: true
            Accessible.role: Accessible.EditableText
            Accessible.name: "Название роли"
            onTextEdited: panel.controller.rename_role(text)
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                visible: nameInput.text === ""
                text: panel.role.placeholder ?? ""
                size: 13
                colour: Theme.text_muted
            }
        }
    }
    Row {
        visible: !(panel.role.aboveMe ?? true) && (panel.role.canManage ?? false)
        spacing: 2
        opacity: panel.role.canEditNames ? 1 : 0.5
        // qmllint disable unqualified
        Repeater {
            model: ["", "#E5484D", "#F76B15", "#E2A336", "#46A758", "#12A594", "#0090FF", "#6E56CF", "#D6409F"]
            KButton {
                id: swatch
                required property string modelData
                required property int index
                readonly property bool current: panel.role.swatch === index

                objectName: "color-" + index
                text: index === 0 ? "Без цвета" : modelData
                width: 22
                height: 22
                pointer: panel.role.canEditNames ?? false
                focusPolicy: panel.role.canEditNames ? Qt.StrongFocus : Qt.NoFocus
                onClicked: if (panel.role.canEditNames)
                    panel.controller.set_role_color(index)
                ColorDot {
                    anchors.centerIn: parent
                    colourText: swatch.modelData
                    diameter: 13
                }
                background: Rectangle {
                    radius: 11
                    color: "transparent"
                    border.width: 1.5
                    border.color: swatch.current ? Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, Theme.text.a * 0.6) : "transparent"
                    FocusRing {
                        shown: swatch.visualFocus
                    }
                }
            }
        }
        // qmllint enable unqualified
    }
    KLabel {
        objectName: "role-tags-notice"
        visible: !(panel.role.aboveMe ?? true) && (panel.role.tagsNotice ?? false)
        width: panel.inner
        wrapMode: Text.Wrap
        text: "Названия и цвета менять нельзя: не хватает прав."
        size: 11.5
        colour: Theme.text_muted
    }
    Column {
        width: panel.inner
        spacing: 2
        KLabel {
            objectName: "role-empty"
            visible: text !== ""
            width: parent.width
            text: panel.role.emptyText ?? ""
            size: 12
            colour: Theme.text_muted
        }
        // qmllint disable unqualified
        Repeater {
            model: panel.controller.roleMembers
            Item {
                id: member
                required property var model
                width: panel.inner
                height: 30
                Avatar {
                    id: face
                    anchors.verticalCenter: parent.verticalCenter
                    name: member.model.name
                    identity: member.model.userId
                    image: member.model.avatar
                    size: 24
                    fontSize: 10
                }
                KLabel {
                    objectName: "member-" + member.model.userId
                    anchors {
                        left: face.right
                        leftMargin: 8
                        right: unassign.left
                        rightMargin: 8
                        verticalCenter: parent.verticalCenter
                    }
                    ellipsis: true
                    text: member.model.name
                    size: 12.5
                    weight: 500
                }
                KButton {
                    id: unassign
                    objectName: "unassign-" + member.model.userId
                    visible: member.model.canUnassign
                    anchors {
                        right: parent.right
                        verticalCenter: parent.verticalCenter
                    }
                    width: visible ? 22 : 0
                    height: 22
                    text: "Снять роль"
                    KToolTip {
                        shown: unassign.hovered
                        text: "Снять роль"
                    }
                    onClicked: panel.controller.unassign_member(member.model.userId)
                    Icon {
                        anchors.centerIn: parent
                        name: "xmark"
                        size: 9
                        stroke: 1.8
                        colour: Theme.text_muted
                    }
                    background: Rectangle {
                        radius: 6
                        color: "transparent"
                        FocusRing {
                            shown: unassign.visualFocus
                        }
                    }
                }
            }
        }
        // qmllint enable unqualified
        KLabel {
            objectName: "role-more"
            visible: (panel.role.more ?? 0) > 0
            leftPadding: 32
            text: "и ещё " + (panel.role.more ?? 0)
            size: 12
            colour: Theme.text_muted
        }
    }
    Column {
        visible: panel.role.canEdit ?? false
        width: panel.inner
        spacing: 2
        Rectangle {
            width: parent.width
            height: 30
            radius: 8
            color: Theme.input_bg
            border.width: 1
            border.color: Theme.input_border
            TextInput {
                id: search
                objectName: "member-search"
                anchors {
                    left: parent.left
                    right: parent.right
                    leftMargin: 10
                    rightMargin: 10
                    verticalCenter: parent.verticalCenter
                }
                clip: true
                text: panel.controller.memberQuery
                color: Theme.text
                selectionColor: Theme.accent_soft
                font.family: Theme.uiFont
                font.pointSize: 12.5 * 0.75
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                Accessible.name: "Добавить участника…"
                onTextEdited: panel.controller.memberQuery = text
                KLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: search.text === ""
                    text: "Добавить участника…"
                    size: 12.5
                    colour: Theme.text_muted
                }
            }
        }
        // qmllint disable unqualified
        Repeater {
            model: panel.controller.candidates
            KButton {
                id: candidate
                required property var model
                objectName: "add-" + model.userId
                width: panel.inner
                height: Math.max(32, candidateText.implicitHeight + 8)
                text: model.name
                onClicked: panel.controller.add_member_to_role(candidate.model.userId)
                background: Rectangle {
                    radius: 8
                    color: candidate.hovered ? Theme.hover : "transparent"
                    FocusRing {
                        shown: candidate.visualFocus
                    }
                }
                Avatar {
                    id: candidateFace
                    anchors.verticalCenter: parent.verticalCenter
                    name: candidate.model.name
                    identity: candidate.model.userId
                    image: candidate.model.avatar
                    size: 22
                    fontSize: 9
                }
                Column {
                    id: candidateText
                    anchors {
                        left: candidateFace.right
                        leftMargin: 8
                        right: plus.left
                        rightMargin: 8
                        verticalCenter: parent.verticalCenter
                    }
                    KLabel {
                        width: parent.width
                        ellipsis: true
                        text: candidate.model.name
                        size: 12.5
                        weight: 500
                    }
                    KLabel {
                        visible: text !== ""
                        width: parent.width
                        ellipsis: true
                        text: candidate.model.current
                        size: 11
                        colour: Theme.text_muted
                    }
                }
                Icon {
                    id: plus
                    anchors {
                        right: parent.right
                        verticalCenter: parent.verticalCenter
                    }
                    name: "plus"
                    size: 11
                    stroke: 1.6
                    colour: Theme.accent_strong
                }
            }
        }
        // qmllint enable unqualified
    }
    Column {
        visible: panel.role.canDelete ?? false
        width: panel.inner
        spacing: 2
        KButton {
            id: deleteRole
            objectName: "role-delete"
            text: "Удалить роль"
            implicitWidth: deleteLabel.implicitWidth
            implicitHeight: deleteLabel.implicitHeight + 4
            onClicked: panel.controller.delete_selected_role()
            KLabel {
                id: deleteLabel
                anchors.verticalCenter: parent.verticalCenter
                text: "Удалить роль"
                size: 12.5
                weight: 500
                colour: Theme.danger
            }
            background: Item {
                FocusRing {
                    shown: deleteRole.visualFocus
                }
            }
        }
        KLabel {
            objectName: "role-heir"
            width: parent.width
            wrapMode: Text.Wrap
            text: panel.role.heir ?? ""
            size: 11.5
            colour: Theme.text_muted
        }
    }
}
