import QtQml
import Kivo.Ui.Room

// What the rows hand up to the timeline: every click as a signal, plus the two settings rows read.
// Rows know only this object, so no file refers back to the list that holds it.
QtObject {
    property bool showReceipts: true
    property string receiptsItemId
    property RoomViewController view: null

    signal linkActivated(string href)
    signal linkPreviewOpened(string url)
    signal spoilerRevealRequested(string itemId)
    signal messageMenuRequested(string itemId, real x, real y)
    signal reactionClicked(string itemId, string key)
    signal reactRequested(string itemId, real x, real y)
    signal replyRequested(string itemId)
    signal quoteClicked(string eventId)
    signal senderClicked(string itemId)
    signal retryRequested(string itemId)
    signal discardRequested(string itemId)
    signal mediaOpened(string itemId)
    signal fileSaveRequested(string itemId)
    signal audioPlayRequested(string itemId)
    signal audioSeekRequested(string itemId, real fraction)
    signal pollVoted(string itemId, string answerId)
    signal pollEndRequested(string itemId)
    signal pollEndCancelled
    signal pollEndConfirmed(string itemId)
}
