import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import Kivo.Ui
import Kivo.Ui.Room

// The composer: who is typing, the composer box with the reply or edit banner, the formatting
// toolbar and the input row. Keys go to the controller before the input handles them.
Column {
    id: root

    required property ComposerController composer
    // The attach menu asks for the poll composer; the room view passes it on.
    signal pollRequested
    property string typingText
    // The emoji button, with its middle in window coordinates: the room view opens its picker there.
    signal emojiClicked(point at)

    Item {
        width: root.width
        height: 22
        Row {
            x: 24
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            visible: root.typingText !== ""
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3
                Repeater {
                    model: [1.0, 0.6, 0.3]
                    delegate: Rectangle {
                        required property real modelData
                        width: 5
                        height: 5
                        radius: 2.5
                        color: Theme.accent
                        opacity: modelData
                    }
                }
            }
            KLabel {
                objectName: "typing-line"
                text: root.typingText
                size: Theme.fontSmall
                colour: Theme.text_muted
            }
        }
    }
    Item {
        id: area
        width: root.width
        height: box.height + 24
        MentionPopup {
            objectName: "mention-popup"
            visible: root.composer.mentionsOpen
            x: 20
            y: -height
            z: 2
            width: area.width - 40
            height: implicitHeight
            composer: root.composer
        }
        Rectangle {
            id: box
            objectName: "composer-box"
            x: 20
            y: 4
            width: parent.width - 40
            height: column.implicitHeight
            radius: 14
            color: Theme.input_bg
            border.width: 1
            border.color: Theme.input_border
            clip: true
            Column {
                id: column
                width: parent.width
                ComposerBanner {
                    width: parent.width
                    composer: root.composer
                }
                AttachmentStrip {
                    x: 10
                    width: parent.width - 20
                    composer: root.composer
                }
                Row {
                    objectName: "format-bar"
                    visible: root.composer.formatBarOpen
                    leftPadding: 10
                    topPadding: 6
                    spacing: 2
                    Repeater {
                        model: root.composer.formatLabels
                        delegate: ComposerButton {
                            required property string modelData
                            required property int index
                            objectName: "fmt" + index
                            implicitWidth: Math.max(30, contentItem.implicitWidth + 16)
                            implicitHeight: 28
                            label: modelData
                            onClicked: root.composer.apply_format(index) // qmllint disable unqualified
                        }
                    }
                }
                Item {
                    width: parent.width
                    height: Math.max(44, scroll.height + 12)
                    ComposerButton {
                        id: attach
                        objectName: "attach"
                        anchors.left: parent.left
                        anchors.leftMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: 30
                        implicitHeight: 30
                        iconName: "plus"
                        label: "Прикрепить"
                        active: attachMenu.visible
                        onClicked: attachMenu.visible ? attachMenu.close() : attachMenu.open()
                        Popup {
                            id: attachMenu
                            y: -implicitHeight - 6
                            padding: 0
                            background: null
                            // Closed, the "+" button has the keyboard again.
                            contentItem: AttachMenu {
                                onFileChosen: {
                                    attachMenu.close();
                                    picker.open();
                                }
                                onPollChosen: {
                                    attachMenu.close();
                                    root.pollRequested();
                                }
                            }
                        }
                    }
                    ScrollView {
                        id: scroll
                        anchors.left: attach.right
                        anchors.leftMargin: 4
                        anchors.right: format.left
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        height: Math.min(input.implicitHeight, 8 * 20 + 12)
                        contentWidth: availableWidth
                        TextArea {
                            id: input
                            objectName: "composer-input"
                            placeholderText: root.composer.placeholder
                            wrapMode: TextEdit.Wrap
                            textFormat: TextEdit.PlainText
                            font.family: Theme.uiFont
                            font.pointSize: 14 * 0.75
                            color: Theme.text
                            placeholderTextColor: Theme.text_muted
                            topPadding: 6
                            bottomPadding: 6
                            background: null
                            focus: true
                            Accessible.role: Accessible.EditableText
                            Accessible.name: root.composer.placeholder
                            onTextChanged: root.composer.set_text(text, cursorPosition)
                            onSelectionStartChanged: root.composer.set_selection(selectionStart, selectionEnd)
                            onSelectionEndChanged: root.composer.set_selection(selectionStart, selectionEnd)
                            onCursorPositionChanged: root.composer.set_selection(selectionStart, selectionEnd)
                            Keys.onPressed: event => {
                                input.wake();
                                event.accepted = root.composer.handle_key(event.key, event.modifiers);
                                // Tab leaves the composer, as in every other field: a tab is never typed.
                                if (!event.accepted && (event.key === Qt.Key_Tab || event.key === Qt.Key_Backtab)) {
                                    const forward = event.key === Qt.Key_Tab && !(event.modifiers & Qt.ShiftModifier);
                                    const next = input.nextItemInFocusChain(forward);
                                    if (next)
                                        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason);
                                    event.accepted = true;
                                }
                            }
                            onPressed: input.wake()
                            onActiveFocusChanged: input.wake()

                            // The cursor blinks for some seconds after the last key or click, then
                            // stays on: a window at rest draws nothing. The field's own blinking is
                            // off (it would redraw the window at every blink, for ever); the
                            // delegate below blinks instead.
                            property bool resting: false
                            function wake() {
                                resting = false;
                                cursorVisible = false;
                                blink.on = true;
                                rest.restart();
                            }
                            Timer {
                                id: rest
                                interval: 5000
                                onTriggered: input.resting = true
                            }
                            Timer {
                                id: blink
                                property bool on: true
                                interval: 500  // half the desktop's usual flash time
                                repeat: true
                                running: input.activeFocus && !input.resting
                                onTriggered: on = !on
                            }
                            cursorDelegate: Rectangle {
                                objectName: "composer-cursor"
                                width: 1
                                color: Theme.text
                                visible: input.activeFocus && input.selectionStart === input.selectionEnd && (input.resting || blink.on) // qmllint disable unqualified
                            }
                        }
                    }
                    ComposerButton {
                        objectName: "emoji"
                        anchors.right: format.left
                        anchors.rightMargin: 2
                        anchors.verticalCenter: parent.verticalCenter
                        iconName: "smile"
                        label: "Эмодзи и стикеры"
                        onClicked: root.emojiClicked(mapToItem(null, width / 2, height / 2))
                    }
                    ComposerButton {
                        id: format
                        objectName: "format"
                        anchors.right: send.left
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: 40
                        implicitHeight: 30
                        label: "Aa"
                        active: root.composer.formatBarOpen
                        onClicked: root.composer.toggle_format_bar()
                    }
                    ComposerButton {
                        id: send
                        objectName: "send"
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        implicitWidth: 33
                        implicitHeight: 33
                        round: true
                        accent: root.composer.canSend
                        iconName: root.composer.editing ? "check" : "send"
                        iconSize: root.composer.editing ? 13 : 14
                        stroke: root.composer.editing ? 2.2 : 1.9
                        iconColour: root.composer.canSend ? Theme.on_accent : Theme.text_muted
                        label: root.composer.editing ? "Сохранить" : "Отправить"
                        onClicked: root.composer.send_message()
                    }
                }
            }
        }
    }
    // A room that opens takes the keyboard into its composer: one can type at once.
    Component.onCompleted: input.forceActiveFocus()
    FileDialog {
        id: picker
        title: "Файлы"
        fileMode: FileDialog.OpenFiles
        onAccepted: root.composer.add_files(selectedFiles)
    }
    Connections {
        target: root.composer
        function onTextReplaced(text, cursor) {
            input.text = text;
            input.cursorPosition = cursor;
        }
        function onFocusRequested() {
            input.forceActiveFocus();
        }
    }
}
