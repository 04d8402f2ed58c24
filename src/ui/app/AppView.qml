import QtQuick
import QtQuick.Window
import Kivo.Ui
import Kivo.Ui.App
import Kivo.Ui.SignIn
import Kivo.Ui.Main

// The window content: the current screen with the window buttons over its top-right corner.
Rectangle {
    id: root
    required property AppViewController view
    required property Window window

    objectName: "app-view"
    color: Theme.bg

    // Drag the window by its top band where the screen itself takes no clicks.
    MouseArea {
        objectName: "window-drag"
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
        }
        height: 32
        onPressed: root.window.startSystemMove()
        onDoubleClicked: root.toggleMaximized()
    }

    Loader {
        id: screen
        anchors.fill: parent
        sourceComponent: root.view.screen === AppViewController.SignIn ? signIn : root.view.screen === AppViewController.Main ? mainScreen : restoring
    }

    Component {
        id: restoring
        Item {
            objectName: "restoring"
            Text {
                anchors.centerIn: parent
                text: "Kivo"
                color: Theme.text_muted
                font.family: Theme.uiFont
                font.pixelSize: Theme.fontSize
            }
        }
    }

    // Qt 6.4's qmllint does not know that a component declared here sees this file's ids.
    // qmllint disable unqualified
    Component {
        id: signIn
        LoginView {
            view: root.view.loginView
        }
    }

    Component {
        id: mainScreen
        MainView {
            view: root.view.mainView
        }
    }
    // qmllint enable unqualified

    // Followed through the window-state signal: Window.visibility lags behind a maximize on Qt 6.4.
    property int windowState: Qt.WindowNoState
    readonly property bool maximized: root.windowState === Qt.WindowMaximized
    Connections {
        target: root.window
        function onWindowStateChanged(state) {
            root.windowState = state;
        }
    }

    function toggleMaximized() {
        if (root.maximized)
            root.window.showNormal();
        else
            root.window.showMaximized();
    }

    Row {
        objectName: "title-bar"
        anchors {
            top: parent.top
            right: parent.right
        }
        height: 32

        TitleBarButton {
            objectName: "min"
            kind: "min"
            glyph: "\uE921"
            onClicked: root.window.showMinimized()
        }
        TitleBarButton {
            objectName: "max"
            kind: root.maximized ? "restore" : "max"
            glyph: root.maximized ? "\uE923" : "\uE922"
            onClicked: root.toggleMaximized()
        }
        TitleBarButton {
            objectName: "close"
            kind: "close"
            glyph: "\uE8BB"
            isClose: true
            onClicked: root.window.close()
        }
    }

    // Resize borders: a frameless window has none of its own.
    Repeater {
        model: root.maximized ? [] : [{
                "edges": Qt.LeftEdge,
                "x": 0,
                "y": 0,
                "w": 4,
                "h": -1,
                "cursor": Qt.SizeHorCursor
            }, {
                "edges": Qt.RightEdge,
                "x": -4,
                "y": 0,
                "w": 4,
                "h": -1,
                "cursor": Qt.SizeHorCursor
            }, {
                "edges": Qt.BottomEdge,
                "x": 0,
                "y": -4,
                "w": -1,
                "h": 4,
                "cursor": Qt.SizeVerCursor
            }, {
                "edges": Qt.RightEdge | Qt.BottomEdge,
                "x": -8,
                "y": -8,
                "w": 8,
                "h": 8,
                "cursor": Qt.SizeFDiagCursor
            }, {
                "edges": Qt.LeftEdge | Qt.BottomEdge,
                "x": 0,
                "y": -8,
                "w": 8,
                "h": 8,
                "cursor": Qt.SizeBDiagCursor
            }]
        delegate: MouseArea {
            required property var modelData
            x: modelData.x < 0 ? root.width + modelData.x : modelData.x
            y: modelData.y < 0 ? root.height + modelData.y : modelData.y
            width: modelData.w < 0 ? root.width : modelData.w
            height: modelData.h < 0 ? root.height : modelData.h
            cursorShape: modelData.cursor
            onPressed: root.window.startSystemResize(modelData.edges)  // qmllint disable unqualified
        }
    }
}
