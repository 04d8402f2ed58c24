import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// Three numbers to compare, when the devices agreed on no emoji.
ColumnLayout {
    id: screen
    required property SecurityController view

    spacing: 20
    StepHeader {
        Layout.fillWidth: true
        title: "Сравните числа"
        description: "На другом устройстве должны быть те же числа."
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: numbers.implicitHeight + 28
        radius: 12
        color: Theme.surface
        KLabel {
            id: numbers
            objectName: "sas-numbers"
            anchors.centerIn: parent
            text: screen.view.decimalsText
            size: 26
            weight: 600
            font.family: Theme.monoFont
        }
    }
    SasCompare {
        view: screen.view
    }
}
