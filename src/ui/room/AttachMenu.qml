import QtQuick
import Kivo.Ui

// The composer's "+" menu: a file, a poll, and the hint about dropping and pasting. Its entries lie
// on the surface, so the arrows walk them and the first one takes the keyboard when it shows.
PopoverSurface {
    id: menu
    signal fileChosen
    signal pollChosen

    focusOnOpen: true
    implicitWidth: entries.width + 12
    implicitHeight: entries.implicitHeight + 12

    Column {
        id: entries
        x: 6
        y: 6
        width: 208
        MenuRow {
            objectName: "attach-file"
            width: parent.width
            label: "Файл"
            onClicked: menu.fileChosen()
        }
        MenuRow {
            objectName: "attach-poll"
            width: parent.width
            label: "Голосование"
            onClicked: menu.pollChosen()
        }
        Item {
            width: parent.width
            height: 9
            Rectangle {
                x: 6
                y: 4
                width: parent.width - 12
                height: 1
                color: Theme.divider
            }
        }
        KLabel {
            objectName: "attach-hint"
            width: parent.width
            leftPadding: 10
            rightPadding: 10
            topPadding: 6
            bottomPadding: 4
            text: "Можно перетащить файлы в окно или вставить из буфера"
            size: 11.5
            colour: Theme.text_muted
            lineHeight: 16
            lineHeightMode: Text.FixedHeight
            wrapMode: Text.Wrap
        }
    }
}
