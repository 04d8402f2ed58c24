import QtQuick
import Kivo.Ui.Room

// The files waiting under the composer box, in the order added.
ListView {
    id: strip

    required property ComposerController composer

    objectName: "attachments"
    orientation: ListView.Horizontal
    spacing: 8
    height: count > 0 ? 96 : 0
    visible: count > 0
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    model: composer.attachments
    delegate: AttachmentCard {
        onRemoveRequested: id => strip.composer.remove_attachment(id)
    }
}
