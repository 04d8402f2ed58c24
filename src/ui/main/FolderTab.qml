import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// One chat-folder tab: icon, name (cut at 160 px) and its unread count; right-click opens its menu.
KButton {
    id: tab
    required property MainViewController view
    required property string folderId
    required property string name
    required property string countText
    required property bool selected

    objectName: "folder-" + folderId
    text: name
    height: Theme.chipHeight
    width: content.implicitWidth + 20
    onClicked: view.select_folder(folderId)
    // The Menu key or Shift+F10 opens its menu below the tab, as right-click does at the pointer.
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            const at = mapToItem(null, 0, height + 4);
            view.open_folder_menu(folderId, at.x, at.y);
            event.accepted = true;
        }
    }

    background: Rectangle {
        radius: height / 2
        color: tab.selected ? Theme.text : Theme.control
        FocusRing {
            shown: tab.visualFocus
        }
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 5
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: "folder"
            size: 11
            stroke: 1.4
            colour: tab.selected ? Theme.bg : Theme.text_secondary
        }
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, 160)
            text: tab.name
            size: Theme.fontSmall
            weight: 500
            ellipsis: true
            colour: tab.selected ? Theme.bg : Theme.text_secondary
        }
        TabCount {
            visible: tab.countText !== ""
            anchors.verticalCenter: parent.verticalCenter
            text: tab.countText
            selected: tab.selected
        }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onPressed: mouse => {
            const at = mapToItem(null, mouse.x, mouse.y);
            tab.view.open_folder_menu(tab.folderId, at.x, at.y);
        }
    }
}
