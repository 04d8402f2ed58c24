import QtQuick
import Kivo.Ui
import Kivo.Ui.Room

// The timeline's rows, newest at the bottom (a plain-text stand-in).
ListView {
    id: list

    required property TimelineModel timelineModel

    signal nearStartReached
    signal linkActivated(string href)
    signal messageMenuRequested(string itemId, real x, real y)

    objectName: "timeline"
    model: list.timelineModel
    verticalLayoutDirection: ListView.BottomToTop
    clip: true
    topMargin: 16
    bottomMargin: 10
    onAtYBeginningChanged: {
        if (list.atYBeginning)
            list.nearStartReached();
    }
    delegate: Item {
        id: row
        required property string itemId
        required property string text
        objectName: "row-" + itemId
        width: ListView.view ? ListView.view.width : 0
        height: label.implicitHeight + 8
        KLabel {
            id: label
            x: 24
            y: 4
            width: row.width - 48
            text: row.text
            size: 14
            wrapMode: Text.Wrap
        }
    }
}
