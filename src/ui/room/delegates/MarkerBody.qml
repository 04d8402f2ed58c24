import QtQuick
import Kivo.Ui

// The bodies that are one line of muted text: a deleted or undecryptable message, a location, a
// kind this program does not show.
KLabel {
    id: marker

    property string itemId
    property string bodyKind
    property string location
    property string unsupported

    objectName: "marker-" + itemId
    wrapMode: Text.Wrap
    font.italic: bodyKind !== "location"
    lineHeight: bodyKind === "location" ? 22 : 1
    lineHeightMode: bodyKind === "location" ? Text.FixedHeight : Text.ProportionalHeight
    colour: bodyKind === "location" ? Theme.text : Theme.text_muted
    text: {
        switch (marker.bodyKind) {
        case "redacted":
            return "Сообщение удалено";
        case "undecryptable":
            return "🔒 Не удалось расшифровать сообщение";
        case "location":
            return "📍 " + marker.location;
        default:
            return marker.unsupported;
        }
    }
}
