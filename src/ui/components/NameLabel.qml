import QtQuick
import Kivo.Ui

// A name from outside (a person, a room, a file) on one line: drawn isolated from the text around
// it, without direction controls, with capped runs of combining marks, elided and clipped to its
// box. `name` is the stored text; what is drawn is only for display.
KLabel {
    property string name

    text: Kit.tame(name)
    ellipsis: true
    clip: true
}
