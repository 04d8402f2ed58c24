import QtQuick
import Kivo.Ui
import Kivo.Ui.Access

// The permissions tab: the notice, then the groups of the catalogue with one row per permission,
// each with the role it needs (a chooser that opens the role menu), and "Стандартные права".
Column {
    id: tab
    required property AccessController controller
    // The dialog's card: the role menu is placed in its coordinates.
    required property Item card
    // A chooser asks for the role menu of its row at a point of the card.
    signal menuRequested(int row, point at)

    spacing: 0
    KLabel {
        objectName: "perm-notice"
        width: parent.width
        leftPadding: 8
        rightPadding: 8
        topPadding: 10
        wrapMode: Text.Wrap
        lineHeight: 17
        lineHeightMode: Text.FixedHeight
        size: 12
        text: tab.controller.readOnly ? "Ваша роль не позволяет менять права в этой комнате." : "Функция доступна выбранной роли и всем, кто выше. Порядок ролей — на вкладке «Роли»."
        colour: tab.controller.readOnly ? Theme.danger : Theme.text_muted
    }
    // qmllint disable unqualified
    Repeater {
        model: tab.controller.permissions
        Item {
            id: line
            required property var model

            width: tab.width
            height: model.heading ? title.implicitHeight : Math.max(38, texts.implicitHeight + 12)
            KLabel {
                id: title
                visible: line.model.heading
                leftPadding: 8
                topPadding: 16
                bottomPadding: 2
                text: line.model.title ?? ""
                size: 11
                weight: 600
                colour: Theme.text_muted
            }
            Column {
                id: texts
                visible: !line.model.heading
                anchors {
                    left: parent.left
                    leftMargin: 8
                    right: chooser.left
                    rightMargin: 12
                    verticalCenter: parent.verticalCenter
                }
                spacing: 2
                KLabel {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: line.model.label ?? ""
                    size: 13
                    weight: 500
                    colour: line.model.likeMessages ? Theme.text_muted : Theme.text
                }
                KLabel {
                    visible: text !== ""
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: line.model.hint ?? ""
                    size: 11.5
                    colour: Theme.text_muted
                }
            }
            KLabel {
                visible: !line.model.heading && line.model.likeMessages
                anchors {
                    right: parent.right
                    rightMargin: 8
                    verticalCenter: parent.verticalCenter
                }
                text: "как сообщения"
                size: 12
                colour: Theme.text_muted
            }
            KButton {
                id: chooser
                objectName: "perm-" + (line.model.label ?? "")
                visible: !line.model.heading && !line.model.likeMessages
                anchors {
                    right: parent.right
                    rightMargin: 8
                    verticalCenter: parent.verticalCenter
                }
                width: visible ? chooserRow.implicitWidth + 18 : 0
                height: 26
                text: (line.model.label ?? "") + ": " + (line.model.reach ?? "")
                pointer: line.model.clickable ?? false
                focusPolicy: line.model.clickable ? Qt.StrongFocus : Qt.NoFocus
                onClicked: tab.menuRequested(line.model.row, mapToItem(tab.card, width / 2, height / 2))
                Row {
                    id: chooserRow
                    anchors.centerIn: parent
                    spacing: 6
                    Icon {
                        visible: line.model.locked ?? false
                        anchors.verticalCenter: parent.verticalCenter
                        name: "lock"
                        size: 10
                        stroke: 1.5
                        colour: Theme.text_muted
                    }
                    ColorDot {
                        anchors.verticalCenter: parent.verticalCenter
                        colourText: line.model.colour ?? ""
                        diameter: 8
                    }
                    KLabel {
                        anchors.verticalCenter: parent.verticalCenter
                        text: line.model.reach ?? ""
                        size: 12.5
                        weight: 500
                    }
                    Icon {
                        visible: line.model.clickable ?? false
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron-down"
                        size: 9
                        stroke: 1.6
                        colour: Theme.text_muted
                    }
                }
                background: Rectangle {
                    radius: height / 2
                    color: Theme.tint_07
                    border.width: 1.5
                    border.color: line.model.pending ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, Theme.accent.a * 0.8) : "transparent"
                    FocusRing {
                        shown: chooser.visualFocus
                    }
                }
            }
        }
    }
    // qmllint enable unqualified
    KButton {
        id: standard
        objectName: "perm-standard"
        visible: !tab.controller.readOnly
        text: "Стандартные права"
        leftPadding: 8
        rightPadding: 8
        topPadding: 16
        implicitWidth: standardLabel.implicitWidth + 16
        implicitHeight: standardLabel.implicitHeight + 16
        KToolTip {
            shown: standard.hovered
            text: "Как в новой комнате; сохранится по «Сохранить»"
        }
        onClicked: tab.controller.reset_permissions()
        KLabel {
            id: standardLabel
            x: 8
            y: 16
            text: "Стандартные права"
            size: 12.5
            weight: 500
            colour: Theme.accent_strong
        }
        background: Item {
            FocusRing {
                shown: standard.visualFocus
            }
        }
    }
}
