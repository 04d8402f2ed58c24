import QtQuick
import Kivo.Ui
import Kivo.Ui.Access

// The switch between the roles tab and the permissions tab.
Item {
    id: tabs
    required property AccessController controller

    implicitHeight: 38
    Rectangle {
        anchors {
            fill: parent
            leftMargin: 20
            rightMargin: 20
            bottomMargin: 4
        }
        radius: 10
        color: Theme.tint_07
        Row {
            id: segments
            anchors.fill: parent
            anchors.margins: 3
            spacing: 2
            // qmllint disable unqualified
            Repeater {
                model: [{
                        "name": "access-tab-roles",
                        "label": "Роли",
                        "value": 0
                    }, {
                        "name": "access-tab-perms",
                        "label": "Права",
                        "value": 1
                    }]
                KButton {
                    id: segment
                    required property var modelData
                    readonly property bool current: tabs.controller.tab === modelData.value

                    objectName: modelData.name
                    text: modelData.label
                    width: (segments.width - segments.spacing) / 2
                    height: 28
                    onClicked: tabs.controller.select_tab(modelData.value)
                    KLabel {
                        anchors.centerIn: parent
                        text: segment.modelData.label
                        size: 12.5
                        weight: 600
                        colour: segment.current ? Theme.text : Theme.text_muted
                    }
                    background: Rectangle {
                        radius: 8
                        color: segment.current ? Theme.surface : "transparent"
                        border.width: segment.current ? 0.5 : 0
                        border.color: Qt.rgba(0, 0, 0, 0.12)
                        FocusRing {
                            shown: segment.visualFocus
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
