import QtQuick
import Kivo.Ui

// A text, emote or notice body: rich text built and escaped in C++, read-only and selectable. Every
// link goes to the room view, which decides what may open.
TextEdit {
    id: body

    property string itemId
    property string html
    property bool notice: false
    property TimelineRouter router

    objectName: "body-" + itemId
    readOnly: true
    selectByMouse: true
    persistentSelection: false
    textFormat: TextEdit.RichText
    wrapMode: TextEdit.Wrap
    text: html
    color: notice ? Theme.text_secondary : Theme.text
    selectionColor: Theme.accent_soft
    selectedTextColor: Theme.text
    font.family: Theme.uiFont
    font.pixelSize: Theme.fontSize
    onLinkActivated: link => {
        if (link === "kivo-spoiler:")
            body.router.spoilerRevealRequested(body.itemId);
        else
            body.router.linkActivated(link);
    }

    HoverHandler {
        cursorShape: body.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.IBeamCursor
    }
}
