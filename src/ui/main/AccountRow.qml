import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// The account row at the top of the sidebar: own avatar with the sync dot (opens the settings),
// the title and the new-chat button.
Item {
    id: row
    required property MainViewController view

    height: 36
    KButton {
        id: avatarBox
        objectName: "my-avatar"
        y: 6
        width: Theme.smallButtonSize
        height: Theme.smallButtonSize
        text: "Настройки"
        onClicked: row.view.open_settings()
        background: Item {
            FocusRing {
                radius: width / 2
                shown: avatarBox.visualFocus
            }
        }
        Avatar {
            name: row.view.accountLabel
            identity: row.view.userId
            size: 30
            fontSize: 12
            image: row.view.ownAvatar
        }
        Rectangle {
            objectName: "status-dot"
            readonly property color dot: row.view.syncStatus === MainViewController.Running ? Theme.green : row.view.syncStatus === MainViewController.Idle ? Theme.text_muted : Theme.warning_text
            x: 30 + 4 - width
            y: 30 + 4 - height
            width: 13
            height: 13
            radius: 6.5
            color: Theme.bg_sidebar
            Rectangle {
                anchors.centerIn: parent
                width: 9
                height: 9
                radius: 4.5
                color: parent.dot
            }
        }
    }
    KLabel {
        x: 40
        y: 6
        height: 30
        verticalAlignment: Text.AlignVCenter
        text: "Чаты"
        size: 18
        weight: 700
    }
    KButton {
        id: newChat
        objectName: "new-chat"
        anchors.right: parent.right
        y: 6
        width: Theme.smallButtonSize
        height: Theme.smallButtonSize
        text: "Новый чат"
        onClicked: row.view.open_new_chat(false)
        background: Rectangle {
            radius: Theme.radius
            color: Theme.control
            FocusRing {
                shown: newChat.visualFocus
            }
        }
        Icon {
            anchors.centerIn: parent
            name: "plus"
            size: 15
            stroke: 1.4
            colour: Theme.text_secondary
        }
    }
}
