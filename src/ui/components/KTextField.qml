import QtQuick
import QtQuick.Controls
import Kivo.Ui

// The text field every view types into: the palette's text, selection and muted placeholder on
// whatever background the view draws (none of its own). A field without a placeholder colour of
// its own showed the style's dark grey, invisible on the dark palette's inputs.
TextField {
    placeholderTextColor: Theme.text_muted
    color: Theme.text
    selectionColor: Theme.accent_soft
    selectedTextColor: Theme.text
    font.family: Theme.uiFont
    font.pointSize: 13 * 0.75
    background: null
}
