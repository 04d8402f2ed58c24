import QtQuick
import Kivo.Ui
import Kivo.Ui.NewChat

// The new-chat dialog over the window: the scrim and one card with the tab switch and the close
// button, then the direct-chat tab or the room form. Every rule is the controller's.
Rectangle {
    id: scrim
    required property NewChatController controller
    readonly property bool roomTab: controller.tab === NewChatController.Room

    function focusTab() {
        if (roomTab)
            form.focusInput();
        else
            direct.focusInput();
    }

    objectName: "new-chat-scrim"
    anchors.fill: parent
    color: Theme.overlay
    Component.onCompleted: focusTab()

    Connections {
        target: scrim.controller
        function onTabChanged() {
            scrim.focusTab();
        }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        onPressed: scrim.controller.close()
    }
    DialogCard {
        id: card
        objectName: "new-chat-card"
        x: Math.round((scrim.width - width) / 2)
        y: 110
        width: 520
        height: content.implicitHeight
        radius: 16
        clip: true
        Keys.onEscapePressed: event => {
            event.accepted = true;
            scrim.controller.close();
        }

        // A press inside the card never reaches the scrim.
        MouseArea {
            anchors.fill: parent
        }
        Column {
            id: content
            width: parent.width
            NewChatTabs {
                width: parent.width
                controller: scrim.controller
            }
            DirectChatTab {
                id: direct
                width: parent.width
                visible: !scrim.roomTab
                controller: scrim.controller
            }
            RoomForm {
                id: form
                width: parent.width
                visible: scrim.roomTab
                controller: scrim.controller
            }
        }
    }
}
