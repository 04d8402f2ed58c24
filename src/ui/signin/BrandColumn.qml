import QtQuick
import Kivo.Ui
import Kivo.Ui.SignIn

// The sign-in view's left column: the logo and name, the two steps of getting in, a line on Matrix.
Rectangle {
    id: brand
    objectName: "brand-column"
    width: 320
    color: Theme.bg_sidebar

    Rectangle {
        anchors {
            right: parent.right
            top: parent.top
            bottom: parent.bottom
        }
        width: 1
        color: Theme.border
    }

    Column {
        id: brandTop
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
        }
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 10

        Item {
            width: parent.width
            height: 22
        }
        Item {
            width: parent.width
            height: brandRow.implicitHeight + 38
            Row {
                id: brandRow
                x: 8
                y: 20
                spacing: 10
                Image {
                    objectName: "logo"
                    width: 30
                    height: 30
                    sourceSize.width: 60
                    sourceSize.height: 60
                    source: Theme.dark ? "logo-dark.svg" : "logo-light.svg"
                    anchors.verticalCenter: parent.verticalCenter
                }
                KLabel {
                    text: "Kivo"
                    size: 18
                    weight: 700
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
        LoginStepRow {
            objectName: "step-1"
            width: parent.width
            number: 1
            title: "Вход"
            detail: "Сервер и способ входа"
            active: true
        }
        LoginStepRow {
            objectName: "step-2"
            width: parent.width
            number: 2
            title: "Подтверждение устройства"
            detail: "Ключи для зашифрованных чатов"
        }
    }
    KLabel {
        objectName: "brand-footer"
        anchors {
            left: parent.left
            right: parent.right
            bottom: parent.bottom
        }
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.bottomMargin: 16
        text: "Matrix — открытая сеть. Ваш аккаунт живёт на домашнем сервере, а писать можно людям с любых серверов."
        size: 12
        colour: Theme.text_muted
        wrapMode: Text.Wrap
        lineHeightMode: Text.FixedHeight
        lineHeight: 17
    }
}
