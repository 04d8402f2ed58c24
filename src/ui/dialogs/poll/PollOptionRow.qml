import QtQuick
import Kivo.Ui
import Kivo.Ui.Dialogs.Poll

// One answer row: its box and, above two rows, its remove button.
Item {
    id: row
    required property PollComposerController controller
    required property int optionId
    required property string placeholder
    required property string text
    required property bool tooLong

    implicitHeight: 38

    Connections {
        target: row.controller
        function onFocusOption(id: int) {
            if (id === row.optionId)
                field.input.forceActiveFocus();
        }
    }

    PollField {
        id: field
        objectName: "poll-option-" + row.optionId
        anchors {
            left: parent.left
            right: remove.visible ? remove.left : parent.right
            rightMargin: remove.visible ? 8 : 0
        }
        height: 38
        textSize: 13.5
        placeholder: row.placeholder
        tooLong: row.tooLong
        input.text: row.text
        onEdited: text => row.controller.set_option_text(row.optionId, text)
        onEntered: row.controller.on_option_enter(row.optionId)
    }

    KButton {
        id: remove
        objectName: "poll-remove-" + row.optionId
        anchors {
            right: parent.right
            verticalCenter: parent.verticalCenter
        }
        visible: row.controller.options.count > 2
        width: 26
        height: 26
        text: "Убрать вариант"
        onClicked: row.controller.remove_option(row.optionId)
        KLabel {
            anchors.centerIn: parent
            text: "×"
            size: 17
            colour: Theme.text_muted
        }
        background: Item {
            FocusRing {
                radius: 3
                shown: remove.visualFocus
            }
        }
    }
}
