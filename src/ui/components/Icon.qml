import QtQuick
import QtQuick.Window
import Kivo.Ui

// A built-in icon at `size` pixels with a line `stroke` pixels wide, in `colour`.
Image {
    property string name
    property real size: 16
    property real stroke: 1.5
    property color colour: Theme.text

    width: size
    height: size
    sourceSize.width: Math.ceil(size * Screen.devicePixelRatio)
    sourceSize.height: Math.ceil(size * Screen.devicePixelRatio)
    source: name === "" ? "" : Kit.icon(name, size, stroke, colour)
    fillMode: Image.PreserveAspectFit
    smooth: true
}
