import QtQuick
import Kivo.Ui
import Kivo.Ui.Main

// One chat-folder tab: icon, name (cut at 160 px) and its unread count; right-click opens its menu.
Rectangle {
    id: tab
    required property MainViewController view
    property string folderId
    property string name
    property string countText
    property bool selected: false

    objectName: "folder-" + folderId
    height: 26
    width: content.implicitWidth + 20
    radius: 13
    color: selected ? Theme.text : Theme.control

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
            size: 12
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
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: Qt.PointingHandCursor
        onPressed: mouse => {
            if (mouse.button === Qt.RightButton) {
                const at = mapToItem(null, mouse.x, mouse.y);
                tab.view.open_folder_menu(tab.folderId, at.x, at.y);
            }
        }
        onClicked: mouse => {
            if (mouse.button === Qt.LeftButton)
                tab.view.select_folder(tab.folderId);
        }
    }
}
