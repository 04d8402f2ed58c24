import QtQuick
import Kivo.Ui

// A single-line input of the sign-in view: 42 high, the error border when `error` is set.
Rectangle {
    id: root
    property alias input: field
    property alias text: field.text
    property string placeholder
    property bool error: false
    property real textSize: 14
    property bool mono: false
    property bool masked: false
    signal edited(string text)
    signal accepted

    implicitHeight: 42
    radius: 10
    color: Theme.input_bg
    border.width: 1
    border.color: error ? Theme.danger : Theme.input_border

    TextInput {
        id: field
        anchors {
            left: parent.left
            right: parent.right
            verticalCenter: parent.verticalCenter
        }
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        clip: true
        color: Theme.text
        selectionColor: Theme.accent
        selectedTextColor: Theme.on_accent
        font.family: root.mono ? Theme.monoFont : Theme.uiFont
        font.pointSize: root.textSize * 0.75
        echoMode: root.masked ? TextInput.Password : TextInput.Normal
        activeFocusOnTab: true
        selectByMouse: true
        onTextEdited: root.edited(text)
        Keys.onReturnPressed: event => {
            event.accepted = true;
            root.accepted();
        }
        Keys.onEnterPressed: event => {
            event.accepted = true;
            root.accepted();
        }
        Accessible.name: root.placeholder
    }
    KLabel {
        anchors {
            left: field.left
            right: field.right
            verticalCenter: parent.verticalCenter
        }
        visible: field.text === ""
        text: root.placeholder
        size: root.textSize
        colour: Theme.text_muted
        font.family: root.mono ? Theme.monoFont : Theme.uiFont
        ellipsis: true
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.IBeamCursor
        acceptedButtons: Qt.NoButton
    }
}
