import QtQuick
import Kivo.Ui

// The bodies that are one line of text: a deleted message, a location, a kind this program does
// not show.
KLabel {
    id: marker

    property string itemId
    property string bodyKind
    property string location
    property string unsupported

    objectName: "marker-" + itemId
    wrapMode: Text.Wrap
    font.italic: bodyKind !== "location"
    size: bodyKind === "redacted" ? 13.5 : 14
    lineHeight: 22
    lineHeightMode: Text.FixedHeight
    colour: bodyKind === "location" ? Theme.text : Theme.text_muted
    text: {
        switch (marker.bodyKind) {
        case "redacted":
            return "Сообщение удалено";
        case "location":
            return "📍 " + marker.location;
        default:
            return marker.unsupported;
        }
    }
}
