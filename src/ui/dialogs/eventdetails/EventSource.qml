import QtQuick
import Kivo.Ui
import Kivo.Ui.Dialogs.EventDetails

// The source mode's body: the decryption note and the JSON, line by line, scrolling both ways.
Column {
    id: source
    required property EventModalController controller

    Item {
        width: parent.width
        height: note.height + 10
        visible: source.controller.decryptionNote !== ""
        Rectangle {
            id: note
            x: 20
            width: noteText.implicitWidth + 20
            height: noteText.implicitHeight + 12
            radius: 8
            color: Theme.success_bg
            KLabel {
                id: noteText
                objectName: "source-note"
                anchors.centerIn: parent
                text: source.controller.decryptionNote
                size: 12
                colour: Theme.success_text
            }
        }
    }

    Item {
        width: parent.width
        height: box.height + 20
        Rectangle {
            id: box
            x: 20
            width: parent.width - 40
            height: Math.min(520, lines.implicitHeight + 28)
            radius: 10
            color: Theme.code_bg
            clip: true
            Flickable {
                objectName: "source-json"
                anchors {
                    fill: parent
                    leftMargin: 16
                    rightMargin: 16
                    topMargin: 14
                    bottomMargin: 14
                }
                contentWidth: lines.implicitWidth
                contentHeight: lines.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Column {
                    id: lines
                    Repeater {
                        model: source.controller.json.split("\n")
                        delegate: Text {
                            required property string modelData
                            text: modelData
                            textFormat: Text.PlainText
                            wrapMode: Text.NoWrap
                            color: Theme.text_secondary
                            font.family: Theme.monoFont
                            font.pixelSize: 12
                            lineHeight: 21
                            lineHeightMode: Text.FixedHeight
                        }
                    }
                }
            }
        }
    }
}
