import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// One step of getting started in the onboarding page's side panel.
Rectangle {
    id: step
    property int number
    property string title
    property string subtitle
    property bool active
    property bool done

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 20
    radius: 12
    color: active ? Theme.selected : "transparent"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 10
        spacing: 12
        Rectangle {
            id: badge
            objectName: "step-" + step.number + "-badge"
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            radius: 14
            color: step.done ? Theme.success_bg : step.active ? Theme.accent : Theme.control
            readonly property color ink: step.done ? Theme.success_text : step.active ? Theme.on_accent : Theme.text_muted
            Icon {
                visible: step.done
                anchors.centerIn: parent
                name: "check"
                size: 14
                stroke: 1.8
                colour: badge.ink
            }
            KLabel {
                visible: !step.done
                anchors.centerIn: parent
                text: step.number
                size: 12
                weight: 600
                colour: badge.ink
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            spacing: 2
            KLabel {
                Layout.fillWidth: true
                text: step.title
                size: 13.5
                weight: 500
                colour: step.active ? Theme.text : Theme.text_secondary
            }
            KLabel {
                objectName: "step-" + step.number + "-subtitle"
                Layout.fillWidth: true
                text: step.subtitle
                size: 12
                colour: Theme.text_muted
                ellipsis: true
            }
        }
    }
}
