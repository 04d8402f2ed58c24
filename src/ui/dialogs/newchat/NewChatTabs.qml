import QtQuick
import Kivo.Ui
import Kivo.Ui.NewChat

// The dialog's header: the switch between the direct-chat tab and the room form, and the close button.
Item {
    id: header
    required property NewChatController controller

    implicitHeight: 28 + 16 + 12

    component TabButton: KButton {
        id: tab
        property bool current
        implicitWidth: caption.implicitWidth + 28
        implicitHeight: caption.implicitHeight + 12
        KLabel {
            id: caption
            anchors.centerIn: parent
            text: tab.text
            size: 13
            weight: 600
            colour: tab.current ? Theme.text : Theme.text_muted
        }
        background: Rectangle {
            radius: 8
            color: tab.current ? Theme.surface : "transparent"
            border.width: tab.current ? 0.5 : 0
            border.color: Theme.border
            FocusRing {
                shown: tab.visualFocus
            }
        }
    }

    Rectangle {
        x: 20
        anchors.verticalCenter: close.verticalCenter
        width: tabs.implicitWidth + 6
        height: tabs.implicitHeight + 6
        radius: 10
        color: Theme.tint_07
        Row {
            id: tabs
            anchors.centerIn: parent
            spacing: 2
            TabButton {
                objectName: "tab-dm"
                text: "Личный чат"
                current: header.controller.tab === NewChatController.DirectChat
                onClicked: header.controller.set_tab(NewChatController.DirectChat)
            }
            TabButton {
                objectName: "tab-room"
                text: "Комната"
                current: header.controller.tab === NewChatController.Room
                onClicked: header.controller.set_tab(NewChatController.Room)
            }
        }
    }
    KButton {
        id: close
        objectName: "new-chat-close"
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 16
        width: 28
        height: 28
        text: "Закрыть"
        onClicked: header.controller.close()
        contentItem: Item {
            Icon {
                anchors.centerIn: parent
                name: "xmark"
                size: 10
                stroke: 1.8
                colour: Theme.text_muted
            }
        }
        background: Rectangle {
            radius: 14
            color: Theme.tint_07
            FocusRing {
                shown: close.visualFocus
            }
        }
    }
}
