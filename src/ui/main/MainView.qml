import QtQuick
import Kivo.Ui
import Kivo.Ui.Main
import Kivo.Ui.Folders

// The window content after sign-in: the sidebar, the room area, the resize handle and the layers.
Rectangle {
    id: root
    required property MainViewController view

    objectName: "main-view"
    color: Theme.bg

    Shortcut {
        sequence: "Ctrl+K"
        context: Qt.WindowShortcut
        onActivated: sidebar.focusSearch()
    }

    // Escape closes the topmost dialog or menu; with none open it is left to the focused control.
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: root.view.overlayOpen
        onActivated: root.view.close_topmost()
    }

    Sidebar {
        id: sidebar
        view: root.view
        anchors {
            left: parent.left
            top: parent.top
            bottom: parent.bottom
        }
        width: root.view.sidebarWidth
    }

    RoomArea {
        view: root.view
        anchors {
            left: sidebar.right
            right: parent.right
            top: parent.top
            bottom: parent.bottom
        }
    }

    // Covers 3 px on each side of the sidebar's right border.
    MouseArea {
        objectName: "sidebar-resize"
        x: root.view.sidebarWidth - 3
        width: 6
        anchors {
            top: parent.top
            bottom: parent.bottom
        }
        cursorShape: Qt.SplitHCursor
        preventStealing: true
        onPositionChanged: mouse => {
            if (pressed)
                root.view.sidebar_drag(mapToItem(root, mouse.x, 0).x, 0);
        }
        onReleased: root.view.sidebar_drop()
    }

    // Both menus lie above the window's content; the folder menu above the room menu.
    RoomMenu {
        view: root.view
        anchors.fill: parent
    }

    FolderMenu {
        view: root.view
        anchors.fill: parent
    }

    // The folder dialog is the lowest dialog layer; its slot's placeholder below stays hidden.
    Loader {
        active: root.view.folderDialog !== null
        width: root.width
        height: root.height
        sourceComponent: FolderDialog {
            view: root.view.folderDialog  // qmllint disable unqualified
            FocusFence {
            }
        }
    }

    // A room operation that failed: a short line at the bottom, over the room area.
    Rectangle {
        objectName: "main-notice"
        visible: root.view.notice !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(noticeText.implicitWidth + 32, parent.width - 48)
        height: noticeText.implicitHeight + 20
        radius: Theme.radius
        color: Theme.popover
        border.color: Theme.popover_border
        KLabel {
            id: noticeText
            objectName: "main-notice-text"
            anchors.centerIn: parent
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.view.notice
            size: Theme.fontSmall
            colour: Theme.danger
        }
    }

    Repeater {
        model: root.view.dialogs
        delegate: DialogLayer {
            required property var modelData
            width: root.width  // qmllint disable unqualified
            height: root.height  // qmllint disable unqualified
            visible: modelData.slot !== "folder"
            slot: modelData.slot
            title: modelData.title
            detail: modelData.detail
            source: modelData.view
            built: modelData.built
            controller: modelData.controller
            view: root.view  // qmllint disable unqualified
        }
    }
}
