import QtQuick
import Kivo.Ui
import Kivo.Ui.SignIn

// The sign-in view: the brand column on the left, the form or the server step on the right.
Rectangle {
    id: root
    required property LoginViewController view

    objectName: "login-view"
    color: Theme.bg

    // The user-name field takes the keyboard whenever the form shows.
    function focusForm() {
        if (!root.view.choosingServer && username.visible)
            username.input.forceActiveFocus();
    }
    Component.onCompleted: focusForm()
    Connections {
        target: root.view
        function onChanged() {
            if (root.view.choosingServer !== root.wasChoosing) {
                root.wasChoosing = root.view.choosingServer;
                if (root.view.choosingServer)
                    serverInput.input.forceActiveFocus();
                else
                    root.focusForm();
            }
        }
    }
    property bool wasChoosing: false

    // Escape leaves the server step for the form.
    Shortcut {
        sequence: "Escape"
        context: Qt.WindowShortcut
        enabled: root.visible && root.view.choosingServer
        onActivated: root.view.on_back_clicked()
    }

    BrandColumn {
        id: brand
        anchors {
            left: parent.left
            top: parent.top
            bottom: parent.bottom
        }
    }

    Flickable {
        id: scroll
        objectName: "auth-scroll"
        anchors {
            left: brand.right
            right: parent.right
            top: parent.top
            bottom: parent.bottom
        }
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, steps.implicitHeight + 104)
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: steps
            width: 420
            x: (scroll.width - width) / 2
            // The column with its padding (40 above, 64 below) is what is centred.
            y: Math.max(0, (scroll.contentHeight - implicitHeight - 104) / 2) + 40
            spacing: 20

            // ---- server step
            Row {
                visible: root.view.choosingServer
                spacing: 10
                KButton {
                    id: back
                    objectName: "back"
                    width: Theme.smallButtonSize
                    height: Theme.smallButtonSize
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Назад"
                    onClicked: root.view.on_back_clicked()
                    background: Rectangle {
                        radius: width / 2
                        color: Theme.control
                        FocusRing {
                            shown: back.visualFocus
                        }
                    }
                    Icon {
                        anchors.centerIn: parent
                        name: "chevron-left"
                        size: 14
                        stroke: 1.8
                        colour: Theme.text
                    }
                }
                KLabel {
                    text: "Домашний сервер"
                    size: 20
                    weight: 700
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Rectangle {
                objectName: "server-list"
                visible: root.view.choosingServer
                width: parent.width
                height: serverRows.implicitHeight + 2
                radius: 12
                color: "transparent"
                border.width: 1
                border.color: Theme.border
                clip: true
                Column {
                    id: serverRows
                    x: 1
                    y: 1
                    width: parent.width - 2
                    Repeater {
                        model: root.view.serverRows
                        delegate: ServerRow {
                            required property var modelData
                            required property int index
                            width: parent ? parent.width : 0
                            host: modelData.host
                            description: modelData.description
                            selected: modelData.selected
                            first: index === 0
                            last: modelData.last === true
                        }
                        // Wired here, where the view is in scope, rather than inside the delegate.
                        onItemAdded: (index, item) => {
                            const row = item as ServerRow;
                            row.clicked.connect(() => root.view.on_server_row_clicked(row.host));
                        }
                    }
                }
            }
            Column {
                visible: root.view.choosingServer
                width: parent.width
                spacing: 8
                KLabel {
                    text: "Другой сервер"
                    size: 12
                    weight: 600
                    colour: Theme.text_muted
                }
                Row {
                    width: parent.width
                    spacing: 8
                    AuthInputField {
                        id: serverInput
                        objectName: "server-input"
                        width: parent.width - checkButton.width - 8
                        placeholder: root.view.serverPlaceholder
                        error: root.view.checkError !== ""
                        textSize: 13
                        mono: true
                        onEdited: text => root.view.on_server_input_edited(text)
                        onAccepted: root.view.check_server()
                    }
                    AuthButton {
                        id: checkButton
                        objectName: "check"
                        height: 42
                        label: root.view.checking ? "Проверяем…" : "Проверить"
                        quiet: true
                        textSize: 13
                        enabled_: !root.view.checking
                        onClicked: root.view.on_check_clicked()
                    }
                }
                KLabel {
                    objectName: "check-error"
                    visible: root.view.checkError !== ""
                    width: parent.width
                    text: root.view.checkError
                    size: Theme.fontLabel
                    colour: Theme.danger
                    wrapMode: Text.Wrap
                }
            }

            // ---- form
            Column {
                visible: !root.view.choosingServer
                width: parent.width
                spacing: 6
                KLabel {
                    text: "Вход"
                    size: 22
                    weight: 700
                }
                KLabel {
                    width: parent.width
                    text: "Один аккаунт работает во всех клиентах сети Matrix."
                    size: Theme.fontText
                    colour: Theme.text_secondary
                    wrapMode: Text.Wrap
                    lineHeightMode: Text.FixedHeight
                    lineHeight: 20
                }
            }
            Rectangle {
                objectName: "login-notice"
                visible: !root.view.choosingServer && root.view.notice !== ""
                width: parent.width
                height: noticeText.implicitHeight + 20
                radius: 10
                color: Theme.warning_bg
                Rectangle {
                    x: 14
                    y: 10 + 6
                    width: 7
                    height: 7
                    radius: 3.5
                    color: Theme.warning_text
                }
                KLabel {
                    id: noticeText
                    objectName: "login-notice-text"
                    x: 14 + 7 + 10
                    y: 10
                    width: parent.width - x - 14
                    text: root.view.notice
                    size: Theme.fontLabel
                    colour: Theme.warning_text
                    wrapMode: Text.Wrap
                }
            }
            Rectangle {
                objectName: "homeserver-box"
                visible: !root.view.choosingServer
                width: parent.width
                height: Math.max(boxText.implicitHeight, 32) + 24
                radius: 12
                color: Theme.surface_muted
                Column {
                    id: boxText
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 28 - 12 - changeServer.width
                    spacing: 2
                    KLabel {
                        text: "Домашний сервер"
                        size: 11.5
                        colour: Theme.text_muted
                    }
                    KLabel {
                        objectName: "selected-server"
                        width: parent.width
                        text: root.view.server
                        size: Theme.fontText
                        weight: 500
                        font.family: Theme.monoFont
                        ellipsis: true
                    }
                    KLabel {
                        objectName: "server-status"
                        width: parent.width
                        // An empty status keeps its line.
                        text: root.view.statusText === "" ? " " : root.view.statusText
                        size: 12
                        colour: root.view.serverError !== "" ? Theme.danger : Theme.text_muted
                    }
                }
                KButton {
                    id: changeServer
                    objectName: "change-server"
                    anchors {
                        right: parent.right
                        rightMargin: Theme.padding
                        verticalCenter: parent.verticalCenter
                    }
                    width: changeLabel.implicitWidth + 24
                    height: 32
                    text: changeLabel.text
                    onClicked: root.view.on_change_server_clicked()
                    background: Rectangle {
                        radius: Theme.radiusButton
                        color: Theme.bg
                        border.width: 1
                        border.color: Theme.border
                        FocusRing {
                            shown: changeServer.visualFocus
                        }
                    }
                    KLabel {
                        id: changeLabel
                        anchors.centerIn: parent
                        text: "Изменить"
                        size: Theme.fontLabel
                        weight: 600
                    }
                }
            }
            AuthButton {
                objectName: "sso"
                visible: !root.view.choosingServer && root.view.showSso
                width: parent.width
                height: 44
                radius: 11
                textSize: 14
                label: root.view.ssoLabel
                enabled_: !root.view.loggingIn && !root.view.loadingTypes
                onClicked: root.view.on_sso_clicked()
            }
            Row {
                objectName: "sso-divider"
                visible: !root.view.choosingServer && root.view.showDivider
                width: parent.width
                spacing: 12
                Rectangle {
                    width: (parent.width - orText.implicitWidth - 24) / 2
                    height: 1
                    color: Theme.border
                    anchors.verticalCenter: parent.verticalCenter
                }
                KLabel {
                    id: orText
                    text: "или по паролю"
                    size: 12
                    colour: Theme.text_muted
                }
                Rectangle {
                    width: (parent.width - orText.implicitWidth - 24) / 2
                    height: 1
                    color: Theme.border
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Column {
                objectName: "password-block"
                visible: !root.view.choosingServer && root.view.showPasswordBlock
                width: parent.width
                spacing: 10
                AuthInputField {
                    id: username
                    objectName: "username"
                    width: parent.width
                    placeholder: "Имя пользователя"
                    error: root.view.formError !== ""
                    onEdited: text => root.view.on_username_edited(text)
                    onAccepted: root.view.submit()
                    KeyNavigation.tab: password.input
                }
                AuthInputField {
                    id: password
                    objectName: "password"
                    width: parent.width
                    placeholder: "Пароль"
                    masked: true
                    error: root.view.formError !== ""
                    onEdited: text => root.view.on_password_edited(text)
                    onAccepted: root.view.submit()
                }
                KLabel {
                    objectName: "form-error"
                    visible: root.view.formError !== ""
                    width: parent.width
                    text: root.view.formError
                    size: Theme.fontLabel
                    colour: Theme.danger
                    wrapMode: Text.Wrap
                }
                Item {
                    width: parent.width
                    height: loginButton.height + 4
                    AuthButton {
                        id: loginButton
                        objectName: "login"
                        anchors {
                            right: parent.right
                            bottom: parent.bottom
                        }
                        height: 40
                        label: root.view.loggingIn ? "Входим…" : "Войти"
                        quiet: root.view.showSso
                        textSize: 13.5
                        enabled_: !root.view.loggingIn
                        onClicked: root.view.on_login_clicked()
                    }
                }
            }
            KLabel {
                objectName: "form-error-alone"
                visible: !root.view.choosingServer && !root.view.showPasswordBlock && root.view.formError !== ""
                width: parent.width
                text: root.view.formError
                size: Theme.fontLabel
                colour: Theme.danger
                wrapMode: Text.Wrap
            }
        }
    }
}
