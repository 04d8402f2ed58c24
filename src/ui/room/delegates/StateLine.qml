import QtQuick
import Kivo.Ui

// A state, membership, profile or call sentence: the actor's name, then the rest. Takes no space while
// state events are hidden.
Item {
    id: line

    required property string itemId
    required property string stateName
    required property string stateText
    property bool shown: true

    objectName: "state-" + itemId
    width: ListView.view ? ListView.view.width : 0
    implicitHeight: shown ? sentence.implicitHeight + 12 : 0
    visible: shown

    Row {
        id: sentence

        x: Theme.timelineGutter + Theme.timelineAvatar + Theme.timelineGap
        y: 6
        width: line.width - x - Theme.timelineGutter
        spacing: 4

        NameLabel {
            objectName: "state-name-" + line.itemId
            width: Math.min(implicitWidth, sentence.width / 2)
            name: line.stateName
            size: 12
            weight: 600
            colour: Theme.text_secondary
        }
        // A name from outside in the sentence (a room name, a topic) comes tamed and isolated.
        KLabel {
            objectName: "state-text-" + line.itemId
            width: sentence.width - x
            text: line.stateText
            size: 12
            colour: Theme.text_muted
            wrapMode: Text.Wrap
        }
    }
}
