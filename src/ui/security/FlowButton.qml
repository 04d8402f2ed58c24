import QtQuick
import QtQuick.Layouts
import Kivo.Ui

// A button of a screen's button row: rows share their width equally between their buttons.
TextButton {
    implicitHeight: 42
    fontSize: 13.5
    Layout.fillWidth: true
    Layout.preferredWidth: 1
}
