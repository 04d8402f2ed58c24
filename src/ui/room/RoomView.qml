import QtQuick
import QtQuick.Dialogs
import Kivo.Ui
import Kivo.Ui.Room
import Kivo.Ui.Search
import Kivo.Ui.Emoji
import Kivo.Ui.Lightbox

// The open room: header, pinned bar, the timeline with the way back to the latest messages, the
// notice line and the composer; the room's search on the right while it is open.
Rectangle {
    id: root

    required property RoomViewController view

    // The search panel and the side column (room information or attachments) on the right.
    readonly property real sideWidth: search.width + side.width
    // A reaction picker opens from the control that asked for it (window coordinates).
    function openReactionPicker(itemId, x, y) {
        view.open_emoji_picker(itemId);
        if (view.emojiPicker !== null)
            view.emojiPicker.openedAt = Qt.point(x, y);
    }

    objectName: "room"
    color: Theme.bg

    RoomHeader {
        id: header
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.rightMargin: root.sideWidth
        view: root.view
    }
    PinnedBar {
        id: pinned
        anchors.top: header.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.rightMargin: root.sideWidth
        visible: root.view.pins.count > 0
        height: visible ? 48 : 0
        pins: root.view.pins
    }
    Item {
        id: area
        anchors.top: pinned.bottom
        anchors.bottom: notice.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.rightMargin: root.sideWidth
        Timeline {
            id: list

            anchors.fill: parent
            onAtLatestChanged: root.view.set_at_end(atLatest)
            Keys.onPressed: event => {
                if (event.key === Qt.Key_End && event.modifiers === Qt.NoModifier) {
                    scrollToLatest();
                    event.accepted = true;
                }
            }
            timelineModel: root.view.timeline
            view: root.view
            showStateEvents: root.view.showStateEvents
            showReceipts: root.view.showReceipts
            onNearStartReached: root.view.load_older_messages()
            onMediaOpened: itemId => root.view.media.activate_attachment(itemId)
            onFileSaveRequested: itemId => root.view.media.save_attachment(itemId)
            onAudioPlayRequested: itemId => root.view.media.play_audio(itemId)
            onAudioSeekRequested: (itemId, fraction) => root.view.media.seek_audio(itemId, fraction)
            onLinkActivated: href => root.view.open_link(href)
            onLinkPreviewOpened: url => root.view.open_link_preview(url)
            onPollVoted: (itemId, answerId) => root.view.vote_poll(itemId, answerId)
            onPollEndRequested: itemId => root.view.on_poll_end_click(itemId)
            onPollEndCancelled: root.view.on_poll_end_cancel()
            onPollEndConfirmed: itemId => root.view.on_poll_end_confirm(itemId)
            onMessageMenuRequested: (itemId, x, y) => {
                const p = root.mapFromItem(null, x, y);
                root.view.menus.open_message_menu(itemId, p.x, p.y);
            }
            onReactionClicked: (itemId, key) => root.view.toggle_reaction(itemId, key)
            onReactRequested: (itemId, x, y) => root.openReactionPicker(itemId, x, y)
            onSenderClicked: itemId => root.view.open_sender(itemId)
            onReplyRequested: itemId => root.view.start_reply(itemId)
            onRetryRequested: itemId => root.view.retry_or_discard_echo(itemId, true)
            onDiscardRequested: itemId => root.view.retry_or_discard_echo(itemId, false)
            onQuoteClicked: eventId => root.view.jump_to_event(eventId)
        }
        JumpButton {
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            visible: !root.view.focusedTimeline && !list.atLatest
            badge: root.view.jumpBadge
            onClicked: list.scrollToLatest()
        }
        ComposerButton {
            objectName: "to-live-btn"
            visible: root.view.focusedTimeline
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            implicitWidth: contentItem.implicitWidth + 28
            round: true
            label: "К последним сообщениям"
            onClicked: root.view.return_to_live_timeline()
            contentItem: Row {
                spacing: 6
                Icon {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron-down"
                    size: Theme.fontSmall
                    stroke: 1.7
                    colour: Theme.text_secondary
                }
                KLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "К последним сообщениям"
                    size: Theme.fontLabel
                    weight: 600
                }
            }
        }
    }
    Item {
        id: notice
        anchors.bottom: composer.top
        width: parent.width - root.sideWidth
        height: root.view.notice === "" ? 0 : noticeText.implicitHeight + 4
        KLabel {
            id: noticeText
            objectName: "notice"
            x: 24
            y: 4
            width: parent.width - 48
            text: root.view.notice
            visible: text !== ""
            size: Theme.fontSmall
            colour: Theme.danger
            wrapMode: Text.Wrap
        }
    }
    Composer {
        id: composer
        anchors.bottom: parent.bottom
        width: parent.width - root.sideWidth
        composer: root.view.composer
        onPollRequested: root.view.request_poll_composer()
        typingText: root.view.typingText
        onEmojiClicked: at => {
            root.view.open_emoji_picker();
            if (root.view.emojiPicker !== null)
                root.view.emojiPicker.openedAt = at;
        }
    }
    FileDialog {
        id: saveDialog
        property string itemId
        objectName: "save-dialog"
        fileMode: FileDialog.SaveFile
        onAccepted: root.view.media.save_attachment_to(itemId, selectedFile)
    }
    Connections {
        target: root.view
        function onScrollToEndRequested() {
            list.scrollToLatest();
        }
    }
    Connections {
        target: root.view.media
        function onSaveDialogRequested(itemId, folder, suggestedName) {
            saveDialog.itemId = itemId;
            saveDialog.currentFolder = folder;
            saveDialog.selectedFile = folder + "/" + suggestedName;
            saveDialog.open();
        }
    }
    Loader {
        id: search
        active: root.view.roomSearch !== null
        anchors.right: parent.right
        height: parent.height
        width: active ? 300 : 0
        sourceComponent: RoomSearchPanel {
            search: root.view.roomSearch  // qmllint disable unqualified
            onCloseRequested: root.view.close_room_search()  // qmllint disable unqualified
            onHitChosen: eventId => root.view.jump_to_event(eventId)  // qmllint disable unqualified
        }
    }
    // The side column comes from its own module, loaded by address only while it is open. The side
    // area holds one panel: the search hides it (kept as it was) without closing it.
    Loader {
        id: side
        objectName: "side-column"
        active: root.view.infoPanelOpen
        visible: active && !search.active
        anchors.right: search.left
        height: parent.height
        width: visible ? 300 : 0
        Component.onCompleted: setSource("qrc:/Kivo/Ui/RoomSettings/SidePanel.qml", {
                "view": root.view
            })
    }
    MessageMenu {
        anchors.fill: parent
        view: root.view
    }
    NotifyModeMenu {
        anchors.fill: parent
        view: root.view
        toggleButton: header.notifyButton
    }
    // The emoji picker while the room view holds one, above the composer; a press outside it closes it.
    MouseArea {
        anchors.fill: parent
        visible: root.view.emojiPicker !== null
        onPressed: root.view.close_emoji_picker()
    }
    // Placed from the control that opened it (the picker's own rule, in window coordinates); above
    // the composer's right end until an opener says where it is.
    PopoverSurface {
        id: pickerSurface
        readonly property Item windowItem: root.Window.window ? root.Window.window.contentItem : root
        readonly property point corner: root.view.emojiPicker !== null && root.view.emojiPicker.placed ? windowItem.mapToItem(root, root.view.emojiPicker.place(windowItem.width, windowItem.height)) : Qt.point(root.width - root.sideWidth - width - 16, composer.y - height - 8)

        objectName: "emoji-picker-surface"
        visible: root.view.emojiPicker !== null
        width: 348
        height: 392
        radius: 12
        x: corner.x
        y: corner.y
        Loader {
            anchors.fill: parent
            active: root.view.emojiPicker !== null
            focus: active
            // qmllint disable unqualified
            sourceComponent: EmojiPicker {
                view: root.view.emojiPicker
            }
            // qmllint enable unqualified
        }
    }
    // Files dropped anywhere on the room, the composer too, join the pending attachments as picked
    // ones do; it lies above the rest so that the text field does not take the paths as text.
    DropArea {
        objectName: "room-drop"
        anchors.fill: parent
        keys: ["text/uri-list"]
        onDropped: drop => {
            if (!drop.hasUrls)
                return;
            root.view.composer.add_files(drop.urls);
            drop.accept(Qt.CopyAction);
        }
    }
    // The image viewer over the whole window while the room view holds one.
    Loader {
        objectName: "lightbox-layer"
        parent: root.Window.window ? root.Window.window.contentItem : root
        anchors.fill: parent
        z: 100
        active: root.view.media.lightbox !== null
        // The viewer takes the keyboard while it is open; closing gives it back to the composer.
        onLoaded: (item as Item).forceActiveFocus()
        // qmllint disable unqualified
        sourceComponent: Lightbox {
            view: root.view.media.lightbox
        }
        // qmllint enable unqualified
    }
}
