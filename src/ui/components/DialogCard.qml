import QtQuick
import Kivo.Ui

// The card of every modal dialog: always the opaque card colour with the hairline card border.
// `surface` is a translucent tint in the dark palette and would show the window through the text.
Rectangle {
    radius: 16
    color: Theme.card
    border.width: 0.5
    border.color: Theme.dialog_border
}
