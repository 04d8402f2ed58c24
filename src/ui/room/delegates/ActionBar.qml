import QtQuick
import QtQuick.Templates as T
import Kivo.Ui

// Shown over a hovered message: reply, react and the message menu.
Rectangle {
    id: bar

    property string itemId
    property TimelineRouter router

    width: buttons.implicitWidth + 6
    height: 34
    radius: 9
    color: Theme.popover
    border.width: 0.5
    border.color: Theme.popover_border

    component BarButton: T.AbstractButton {
        id: button

        property string iconName

        width: 32
        height: 28
        // Mouse shortcuts of the message menu, which the keyboard opens from the list.
        focusPolicy: Qt.NoFocus
        Accessible.role: Accessible.Button
        background: Rectangle {
            radius: 7
            color: button.hovered ? Theme.hover : "transparent"
        }
        contentItem: Icon {
            name: button.iconName
            size: 16
            colour: Theme.text_secondary
        }
    }

    Row {
        id: buttons

        anchors.centerIn: parent
        spacing: 2

        BarButton {
            objectName: "reply-" + bar.itemId
            iconName: "reply"
            Accessible.name: "Ответить"
            onClicked: bar.router.replyRequested(bar.itemId)
        }
        BarButton {
            id: react

            objectName: "react-" + bar.itemId
            iconName: "add-reaction"
            Accessible.name: "Реакция"
            onClicked: {
                const p = react.mapToItem(null, react.width / 2, react.height);
                bar.router.reactRequested(bar.itemId, p.x, p.y);
            }
        }
        BarButton {
            id: more

            objectName: "more-" + bar.itemId
            width: 28
            Accessible.name: "Ещё"
            onClicked: {
                const p = more.mapToItem(null, more.width / 2, more.height);
                bar.router.messageMenuRequested(bar.itemId, p.x, p.y);
            }

            Row {
                anchors.centerIn: parent
                spacing: 2.5

                Repeater {
                    model: 3

                    delegate: Rectangle {
                        width: 2.5
                        height: 2.5
                        radius: 1.25
                        color: Theme.text_secondary
                    }
                }
            }
        }
    }
}
