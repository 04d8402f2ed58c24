import QtQuick
import QtQuick.Layouts
import Kivo.Ui.Security

// The two answers under a comparison.
RowLayout {
    id: compare
    required property SecurityController view

    Layout.fillWidth: true
    spacing: 8
    FlowButton {
        objectName: "mismatch"
        label: "Не совпадают"
        variant: "danger"
        onClicked: compare.view.answer_sas(false)
    }
    FlowButton {
        objectName: "match"
        label: "Совпадают"
        variant: "primary"
        onClicked: compare.view.answer_sas(true)
    }
}
