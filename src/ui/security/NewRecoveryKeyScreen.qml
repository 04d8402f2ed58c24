import QtCore
import QtQuick
import QtQuick.Dialogs
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// The recovery key of the key storage a first sign-in set up: shown, with copying and saving to a
// file, until the person says they kept it (also again after a restart before that).
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Сохраните ключ восстановления"
        description: "С ним вы прочитаете старые зашифрованные сообщения после выхода или на новом устройстве. После «Готово» программа его больше не покажет."
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 8
        Rectangle {
            objectName: "new-key-box"
            Layout.fillWidth: true
            implicitHeight: keyText.implicitHeight + 28
            radius: 10
            color: Theme.surface
            TextEdit {
                id: keyText
                objectName: "new-key-text"
                anchors.fill: parent
                anchors.margins: 14
                text: screen.view.newRecoveryKey
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignHCenter
                font.family: Theme.monoFont
                font.pointSize: 15 * 0.75
                color: Theme.text
                selectionColor: Theme.accent
                selectedTextColor: Theme.on_accent
                Accessible.name: "Ключ восстановления"
            }
        }
        KLabel {
            objectName: "new-key-note"
            Layout.fillWidth: true
            visible: text !== ""
            text: screen.view.newKeyNote
            size: 12.5
            colour: screen.view.newKeyNoteError ? Theme.danger : Theme.text_muted
            wrapMode: Text.WordWrap
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        FlowButton {
            objectName: "new-key-copy"
            label: screen.view.newKeyCopied ? "Скопировано" : "Скопировать"
            variant: "secondary"
            onClicked: screen.view.copy_new_key()
        }
        FlowButton {
            objectName: "new-key-save"
            label: "Сохранить в файл"
            variant: "secondary"
            onClicked: keySaveDialog.open()
        }
    }
    SwitchRow {
        objectName: "new-key-kept"
        Layout.fillWidth: true
        title: "Я сохранил ключ в надёжном месте"
        on: screen.view.newKeyKept
        onClicked: screen.view.set_new_key_kept(!screen.view.newKeyKept)
    }
    TextButton {
        objectName: "new-key-done"
        Layout.fillWidth: true
        implicitHeight: 44
        fontSize: 14
        enabled: screen.view.newKeyKept
        label: "Готово"
        onClicked: screen.view.finish_new_key()
    }
    FileDialog {
        id: keySaveDialog
        fileMode: FileDialog.SaveFile
        currentFolder: StandardPaths.writableLocation(StandardPaths.DocumentsLocation)
        selectedFile: currentFolder + "/" + screen.view.newKeyFileName
        onAccepted: screen.view.save_new_key(selectedFile)
    }
}
