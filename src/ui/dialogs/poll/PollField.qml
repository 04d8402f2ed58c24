import QtQuick
import Kivo.Ui

// One input box of the poll composer: the border turns to the danger colour over the limit.
Rectangle {
    id: field
    property alias input: textInput
    property string placeholder
    property bool tooLong: false
    property real textSize: 14
    signal edited(string text)
    signal entered

    radius: 10
    color: Theme.input_bg
    border.width: 1
    border.color: tooLong ? Theme.danger : Theme.input_border

    TextInput {
        id: textInput
        activeFocusOnTab: true
        anchors {
            left: parent.left
            right: parent.right
            leftMargin: 14
            rightMargin: 14
            verticalCenter: parent.verticalCenter
        }
        clip: true
        color: Theme.text
        selectionColor: Theme.accent_soft
        font.family: Theme.uiFont
        font.pointSize: field.textSize * 0.75
        Accessible.role: Accessible.EditableText
        Accessible.name: field.placeholder
        onTextEdited: field.edited(text)
        Keys.onReturnPressed: field.entered()
        Keys.onEnterPressed: field.entered()
        KLabel {
            anchors.verticalCenter: parent.verticalCenter
            visible: textInput.text === ""
            text: field.placeholder
            size: field.textSize
            colour: Theme.text_muted
        }
    }
}
