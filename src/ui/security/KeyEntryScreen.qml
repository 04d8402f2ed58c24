import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// The recovery key, typed (masked unless shown) or loaded from a file.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    Component.onCompleted: keyInput.forceActiveFocus()

    Connections {
        target: screen.view
        function onFocusKeyInput() {
            keyInput.forceActiveFocus();
        }
    }

    StepHeader {
        Layout.fillWidth: true
        backId: "key-back"
        title: "Ключ восстановления"
        onBack: screen.view.show_choice()
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8
        Rectangle {
            objectName: "key-box"
            Layout.fillWidth: true
            implicitHeight: 70
            radius: 10
            color: Theme.input_bg
            border.width: 1
            border.color: screen.view.keyError ? Theme.danger : Theme.input_border
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                spacing: 8
                TextField {
                    id: keyInput
                    objectName: "key-input"
                    Layout.fillWidth: true
                    text: screen.view.keyText
                    placeholderText: "EsT1 aB2c 3dE4 …"
                    echoMode: screen.view.keyShown ? TextInput.Normal : TextInput.Password
                    font.family: Theme.monoFont
                    font.pointSize: 13.5 * 0.75
                    color: Theme.text
                    placeholderTextColor: Theme.text_muted
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    background: null
                    Accessible.name: "Ключ восстановления"
                    onTextEdited: screen.view.set_key_text(text)
                    onAccepted: screen.view.submit_recovery_key()
                }
                LinkText {
                    objectName: "key-show"
                    label: screen.view.keyShown ? "Скрыть" : "Показать"
                    colour: Theme.text_muted
                    onClicked: screen.view.toggle_key_shown()
                }
            }
        }
        KLabel {
            objectName: "key-note"
            Layout.fillWidth: true
            text: screen.view.keyNote
            size: 12.5
            colour: screen.view.keyError ? Theme.danger : Theme.text_muted
            wrapMode: Text.WordWrap
        }
    }
    RowLayout {
        Layout.fillWidth: true
        LinkText {
            objectName: "key-file"
            label: "Загрузить из файла"
            onClicked: keyFileDialog.open()
        }
        Item {
            Layout.fillWidth: true
        }
        TextButton {
            objectName: "key-submit"
            implicitHeight: 40
            fontSize: 13.5
            enabled: screen.view.canSubmit
            label: screen.view.busy ? "Проверяем…" : "Подтвердить"
            onClicked: screen.view.submit_recovery_key()
        }
    }
    FileDialog {
        id: keyFileDialog
        fileMode: FileDialog.OpenFile
        onAccepted: screen.view.load_key_file(selectedFile)
    }
}
