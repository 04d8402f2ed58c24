import QtQuick
import Kivo.Ui

// A single-line input in its box, with a placeholder; `edited` carries every typed change and
// `accepted` the Enter key.
Rectangle {
    id: box
    property string inputName
    property string text
    property string placeholder
    property bool mono: false
    property real fontSize: 14
    signal edited(string text)
    signal accepted

    function focusInput() {
        input.forceActiveFocus();
    }

    implicitHeight: 40
    radius: 10
    color: Theme.input_bg
    border.width: 1
    border.color: input.activeFocus ? Theme.accent : Theme.input_border

    TextInput {
        id: input
        objectName: box.inputName
        anchors {
            left: parent.left
            right: parent.right
            leftMargin: 14
            rightMargin: 14
            verticalCenter: parent.verticalCenter
        }
        clip: true
        activeFocusOnTab: true
        text: box.text
        color: Theme.text
        selectionColor: Theme.accent_soft
        font.family: box.mono ? Theme.monoFont : Theme.uiFont
        font.pointSize: box.fontSize * 0.75
        Accessible.role: Accessible.EditableText
        Accessible.name: box.placeholder
        onTextEdited: box.edited(text)
        Keys.onReturnPressed: box.accepted()
        Keys.onEnterPressed: box.accepted()
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            visible: input.text === ""
            text: box.placeholder
            size: box.fontSize
            ellipsis: true
            colour: Theme.text_muted
            font.family: box.mono ? Theme.monoFont : Theme.uiFont
        }
    }
}
