import QtQuick
import QtQuick.Layouts
import Kivo.Ui.Security

// Seven emoji to compare with the other device, four to a row.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        backId: "emoji-back"
        title: "Сравните эмодзи"
        description: "На другом устройстве должны быть те же символы в том же порядке."
        onBack: screen.view.back_to_choice()
    }
    GridLayout {
        objectName: "emoji-grid"
        Layout.fillWidth: true
        columns: 4
        rowSpacing: 8
        columnSpacing: 8
        Repeater {
            model: screen.view.emojis
            EmojiTile {
                required property var modelData
                required property int index
                objectName: "emoji-" + index
                symbol: modelData.symbol
                name: modelData.name
            }
        }
    }
    SasCompare {
        view: screen.view
    }
}
