import QtQuick
import Kivo.Ui
import Kivo.Ui.RoomSettings

// The body of the room edit dialog once the values are there.
Column {
    id: body
    required property RoomEditViewController view

    function focusName() {
        fields.focusName();
    }

    topPadding: 2
    bottomPadding: 20
    spacing: 16
    AvatarBlock {
        width: parent.width
        view: body.view
    }
    EditFields {
        id: fields
        width: parent.width
        view: body.view
    }
    KLabel {
        objectName: "edit-rights"
        visible: text !== ""
        width: parent.width
        text: body.view.rightsNotice
        size: 12.5
        colour: body.view.rightsNoticeDanger ? Theme.danger : Theme.text_muted
        wrapMode: Text.Wrap
    }
    KLabel {
        objectName: "edit-error"
        visible: text !== ""
        width: parent.width
        text: body.view.error
        size: 12.5
        colour: Theme.danger
        lineHeight: 18
        lineHeightMode: Text.FixedHeight
        wrapMode: Text.Wrap
    }
    Row {
        anchors.right: parent.right
        spacing: 8
        DialogButton {
            objectName: "edit-cancel"
            label: "Отмена"
            implicitHeight: 34
            onClicked: body.view.request_close()
        }
        DialogButton {
            objectName: "edit-save"
            primary: true
            implicitHeight: 34
            label: body.view.saving ? "Сохраняем…" : "Сохранить"
            enabled: body.view.canSave
            onClicked: body.view.save()
        }
    }
}
