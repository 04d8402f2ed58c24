import QtQuick
import QtQuick.Controls.Basic as B
import Kivo.Ui
import Kivo.Ui.RoomSettings

// The name and description fields of the room edit dialog. The texts live in the controller;
// Enter in the name saves, Enter in the description breaks the line.
Column {
    id: fields
    required property RoomEditViewController view

    function focusName() {
        nameInput.forceActiveFocus();
    }

    spacing: 16
    Column {
        width: parent.width
        spacing: 7
        KLabel {
            text: "Название"
            size: 12
            weight: 600
            colour: Theme.text_muted
        }
        InputFrame {
            width: parent.width
            editable: fields.view.canName
            TextInput {
                id: nameInput
                objectName: "edit-name"
                activeFocusOnTab: true
                width: parent.width
                clip: true
                text: fields.view.name
                readOnly: !fields.view.canName || fields.view.saving
                color: Theme.text
                selectionColor: Theme.accent_soft
                font.family: Theme.uiFont
                font.pixelSize: 14
                Accessible.role: Accessible.EditableText
                Accessible.name: "Название"
                onTextEdited: fields.view.set_name(text)
                Keys.onReturnPressed: fields.view.save()
                Keys.onEnterPressed: fields.view.save()
            }
        }
    }
    Column {
        width: parent.width
        spacing: 7
        Row {
            width: parent.width
            KLabel {
                width: parent.width - counter.width
                text: "Описание"
                size: 12
                weight: 600
                colour: Theme.text_muted
            }
            KLabel {
                id: counter
                objectName: "edit-counter"
                visible: text !== ""
                text: fields.view.counter
                size: 11
                font.family: Theme.monoFont
                colour: fields.view.topicTooLong ? Theme.danger : Theme.text_muted
            }
        }
        InputFrame {
            width: parent.width
            editable: fields.view.canTopic
            error: fields.view.topicTooLong
            leftInset: 7
            B.TextArea {
                id: topicInput
                objectName: "edit-topic"
                width: parent.width
                // Three to six rows, growing with the text.
                height: Math.max(3, Math.min(6, lineCount)) * (font.pixelSize * 1.4) + topPadding + bottomPadding
                leftPadding: 7
                rightPadding: 0
                topPadding: 0
                bottomPadding: 0
                background: null
                text: fields.view.topic
                readOnly: !fields.view.canTopic || fields.view.saving
                wrapMode: TextEdit.Wrap
                color: Theme.text
                selectionColor: Theme.accent_soft
                placeholderText: "О чём эта комната"
                placeholderTextColor: Theme.text_muted
                font.family: Theme.uiFont
                font.pixelSize: 14
                Accessible.name: "Описание"
                onTextChanged: fields.view.set_topic(text)
                KeyNavigation.priority: KeyNavigation.BeforeItem
                Keys.onTabPressed: event => {
                    nextItemInFocusChain().forceActiveFocus(Qt.TabFocusReason);
                    event.accepted = true;
                }
            }
        }
    }
}
