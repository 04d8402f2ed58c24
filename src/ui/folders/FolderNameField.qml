import QtQuick
import Kivo.Ui
import Kivo.Ui.Folders

// The name input of the folder dialog with its label and the reason a name is refused.
Column {
    id: field
    required property FolderDialogController view

    function focusInput() {
        input.forceActiveFocus();
    }

    KLabel {
        bottomPadding: 7
        text: "Название папки"
        size: 12
        weight: 600
        colour: Theme.text_muted
    }
    Rectangle {
        width: parent.width
        height: 40
        radius: 10
        color: Theme.input_bg
        border.width: 1
        border.color: field.view.message !== "" ? Theme.danger : Theme.input_border
        TextInput {
            id: input
            objectName: "folder-input"
            anchors {
                left: parent.left
                right: parent.right
                leftMargin: 14
                rightMargin: 14
                verticalCenter: parent.verticalCenter
            }
            clip: true
            activeFocusOnTab: true
            text: field.view.name
            color: Theme.text
            selectionColor: Theme.accent_soft
            font.family: Theme.uiFont
            font.pointSize: 14 * 0.75
            Accessible.role: Accessible.EditableText
            Accessible.name: "Название папки"
            onTextEdited: field.view.name = text
            Keys.onReturnPressed: field.view.submit()
            Keys.onEnterPressed: field.view.submit()
            Keys.onEscapePressed: field.view.dismiss()
            KLabel {
                anchors.verticalCenter: parent.verticalCenter
                visible: input.text === ""
                text: "Например, Работа"
                size: 14
                colour: Theme.text_muted
            }
        }
    }
    KLabel {
        objectName: "folder-message"
        visible: field.view.message !== ""
        width: parent.width
        topPadding: 8
        text: field.view.message
        size: 12
        colour: Theme.danger
        wrapMode: Text.Wrap
    }
}
