import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Security

// The full-window page right after sign-in: the steps of getting started beside the screen.
Rectangle {
    id: page
    required property SecurityController view

    objectName: "security-page"
    color: Theme.bg

    RowLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.preferredWidth: 320
            Layout.fillHeight: true
            color: Theme.bg_sidebar
            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: Theme.border
            }
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 10
                anchors.bottomMargin: 16
                spacing: 0
                Item {
                    Layout.preferredHeight: 22
                }
                RowLayout {
                    Layout.topMargin: 20
                    Layout.bottomMargin: 18
                    Layout.leftMargin: 8
                    spacing: 10
                    Image {
                        objectName: "logo"
                        Layout.preferredWidth: 30
                        Layout.preferredHeight: 30
                        sourceSize.width: 60
                        sourceSize.height: 60
                        source: Theme.dark ? "logo-dark.svg" : "logo-light.svg"
                    }
                    KLabel {
                        text: "Kivo"
                        size: 18
                        weight: 700
                    }
                }
                StepRow {
                    number: 1
                    title: "Вход"
                    subtitle: page.view.serverLabel
                    active: false
                    done: true
                }
                StepRow {
                    number: 2
                    title: "Подтверждение устройства"
                    subtitle: "Ключи для зашифрованных чатов"
                    active: page.view.onboardingStep === 1
                    done: page.view.onboardingStep === 2
                }
                Item {
                    Layout.fillHeight: true
                }
                KLabel {
                    Layout.fillWidth: true
                    Layout.leftMargin: 10
                    Layout.rightMargin: 10
                    text: "Matrix — открытая сеть. Ваш аккаунт живёт на домашнем сервере, а писать можно людям с любых серверов."
                    size: 12
                    colour: Theme.text_muted
                    lineHeight: 17
                    lineHeightMode: Text.FixedHeight
                    wrapMode: Text.WordWrap
                }
            }
        }
        Flickable {
            objectName: "auth-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: Math.max(height, flow.implicitHeight + 104)
            SecurityFlow {
                id: flow
                view: page.view
                onboarding: true
                width: 420
                x: (parent.width - width) / 2
                y: Math.max(40, (parent.height - implicitHeight - 104) / 2 + 40)
            }
        }
    }
}
