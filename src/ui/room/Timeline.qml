import QtQuick
import Qt.labs.qmlmodels
import Kivo.Ui.Room

// The open room's rows, newest at the bottom. The model's row 0 is the newest and the list grows
// upwards, so history loaded above lands outside the viewport. Every click goes out as a signal to
// the room view; links are never opened here.
ListView {
    id: timeline

    required property TimelineModel timelineModel
    // Names the people of reaction tooltips; none in a bare list.
    property RoomViewController view: null
    property bool showStateEvents: true
    property bool showReceipts: true
    // The one message that shows its read receipts, chosen by the model.
    readonly property string receiptsItemId: timelineModel.receiptsItemId
    readonly property TimelineRouter router: TimelineRouter {
        showReceipts: timeline.showReceipts
        receiptsItemId: timeline.receiptsItemId
        view: timeline.view
        onLinkActivated: href => timeline.linkActivated(href)
        onLinkPreviewOpened: url => timeline.linkPreviewOpened(url)
        onSpoilerRevealRequested: itemId => timeline.timelineModel.reveal_spoilers(itemId)
        onMessageMenuRequested: (itemId, x, y) => timeline.messageMenuRequested(itemId, x, y)
        onReactionClicked: (itemId, key) => timeline.reactionClicked(itemId, key)
        onReactRequested: (itemId, x, y) => timeline.reactRequested(itemId, x, y)
        onReplyRequested: itemId => timeline.replyRequested(itemId)
        onQuoteClicked: eventId => timeline.quoteClicked(eventId)
        onSenderClicked: itemId => timeline.senderClicked(itemId)
        onRetryRequested: itemId => timeline.retryRequested(itemId)
        onDiscardRequested: itemId => timeline.discardRequested(itemId)
        onMediaOpened: itemId => timeline.mediaOpened(itemId)
        onFileSaveRequested: itemId => timeline.fileSaveRequested(itemId)
        onAudioPlayRequested: itemId => timeline.audioPlayRequested(itemId)
        onAudioSeekRequested: (itemId, fraction) => timeline.audioSeekRequested(itemId, fraction)
        onPollVoted: (itemId, answerId) => timeline.pollVoted(itemId, answerId)
        onPollEndRequested: itemId => timeline.pollEndRequested(itemId)
        onPollEndCancelled: timeline.pollEndCancelled()
        onPollEndConfirmed: itemId => timeline.pollEndConfirmed(itemId)
    }
    // The newest row is in view (row 0 sits at the bottom): no way back to show.
    readonly property bool atLatest: count === 0 || contentHeight <= height || atYEnd

    // Set by scrollToLatest until the user scrolls: new rows keep the newest in view.
    property bool following: false

    // A row at the bottom that shrinks (a poll's question closing) leaves the list clamped at its
    // top edge with the newest row pushed below the view: a gap no larger than the shrink goes back.
    property real lastContentHeight: 0
    property real heightChange: 0

    function closeGap() {
        const gap = originY + contentHeight - (contentY + height);
        const shrink = heightChange;
        heightChange = 0;
        if (!moving && atYBeginning && gap > 0 && gap <= shrink + 1)
            positionViewAtBeginning();
    }

    // Brings the newest row into view; the list follows new rows from there.
    function scrollToLatest() {
        following = true;
        positionViewAtBeginning();
    }

    // Set while the oldest rows are near the top of the viewport, so the signal fires once per approach.
    property bool nearStart: false

    signal nearStartReached
    signal linkActivated(string href)
    signal linkPreviewOpened(string url)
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

    function checkNearStart() {
        const near = count > 0 && contentY - originY < height;
        if (near && !nearStart)
            nearStartReached();
        nearStart = near;
    }

    // The keyboard: one Tab stop for the whole list; Up and Down walk the messages (the newest
    // first), the Menu key or Shift+F10 opens the menu of the message that has the keyboard.
    function isMessage(item) {
        return item !== null && item.bodyKind !== undefined;
    }
    function stepMessage(from, older) {
        for (let i = from + (older ? 1 : -1); i >= 0 && i < count; i += older ? 1 : -1) {
            positionViewAtIndex(i, ListView.Contain);
            if (isMessage(itemAtIndex(i)))
                return i;
        }
        return -1;
    }
    function leave(forward) {
        let next = timeline;
        for (let i = 0; i < 4000; ++i) {
            next = next.nextItemInFocusChain(forward);
            if (!next || next === timeline)
                return;
            let inside = false;
            for (let p = next; p && !inside; p = p.parent)
                inside = p === timeline;
            if (!inside) {
                next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
                return;
            }
        }
    }

    objectName: "timeline"
    activeFocusOnTab: true
    keyNavigationEnabled: false
    currentIndex: -1
    Accessible.role: Accessible.List
    Accessible.name: "Сообщения"
    onActiveFocusChanged: {
        if (!activeFocus)
            return;
        // Shift+Tab from below lands on the last control of the rows: the list takes it, so that it
        // is one stop both ways. A control reached otherwise (a click, Tab inside a row) keeps it.
        const item = Window.activeFocusItem;
        if (item && item !== timeline && item !== currentItem && item.focusReason === Qt.BacktabFocusReason) {
            item.focus = false;
            timeline.forceActiveFocus();
        }
        // The list itself took it: the newest message is the one the keyboard is on. (A current
        // row set while a control of a row has it would take it from that control.)
        const focus = Window.activeFocusItem;
        if (focus && (focus === timeline || !focus.activeFocusOnTab) && !isMessage(currentItem))
            currentIndex = stepMessage(-1, true);
    }
    Keys.onPressed: event => {
        const focus = Window.activeFocusItem;
        if (focus && focus !== timeline && focus.activeFocusOnTab) {
            // A control inside a row (a clip's track) keeps its own keys and Tab order.
            event.accepted = false;
            return;
        }
        if (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab) {
            leave(event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier));
        } else if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
            const next = stepMessage(currentIndex, event.key === Qt.Key_Up);
            if (next >= 0)
                currentIndex = next;
        } else if (event.key === Qt.Key_Menu || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            if (!isMessage(currentItem))
                return;
            const p = currentItem.mapToItem(null, Math.min(currentItem.width - 250, 80), 24);
            router.messageMenuRequested(currentItem.itemId, p.x, p.y);
        } else {
            event.accepted = false;
            return;
        }
        event.accepted = true;
    }
    model: timelineModel
    verticalLayoutDirection: ListView.BottomToTop
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    cacheBuffer: 800
    onContentYChanged: {
        checkNearStart();
        if (heightChange > 0)
            closeGap();
    }
    onCountChanged: {
        checkNearStart();
        if (following)
            positionViewAtBeginning();
    }
    onMovementStarted: following = false
    onContentHeightChanged: {
        heightChange = Math.max(heightChange, lastContentHeight - contentHeight);
        lastContentHeight = contentHeight;
        if (heightChange > 0)
            closeGap();
    }

    delegate: DelegateChooser {
        role: "kind"

        DelegateChoice {
            roleValue: "day"

            DaySeparator {
            }
        }

        DelegateChoice {
            roleValue: "unread"

            UnreadMarker {
            }
        }

        DelegateChoice {
            roleValue: "start"

            HistoryStart {
            }
        }

        DelegateChoice {
            roleValue: "state"

            StateLine {
                shown: timeline.showStateEvents // qmllint disable unqualified
            }
        }

        DelegateChoice {
            roleValue: "message"

            MessageBubble {
                router: timeline.router // qmllint disable unqualified
            }
        }

        DelegateChoice {
            roleValue: "hidden"

            // Kept as a row of no height, so list positions match the library's.
            Item {
                width: ListView.view ? ListView.view.width : 0
                height: 0
            }
        }
    }
}
