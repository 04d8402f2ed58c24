import QtQuick
import Kivo.Ui

// A line of the member list: a group title, or a member with avatar, name, id and rank badge.
Item {
    id: line
    required property string title
    required property string userId
    required property string name
    required property string plainName
    required property string avatar
    required property string badge
    signal chosen(string userId, string name, string avatar)

    // Inside the list's side margins, so the rank badge stays in the column.
    width: ListView.view ? ListView.view.width - ListView.view.leftMargin - ListView.view.rightMargin : 0
    height: title !== "" ? 34 : 46
    KLabel {
        visible: line.title !== ""
        x: 8
        anchors.bottom: parent.bottom
        bottomPadding: 6
        text: line.title
        size: 11
        weight: 600
        colour: Theme.text_muted
    }
    KButton {
        id: rowButton
        objectName: "member-" + line.userId
        visible: line.title === ""
        anchors.fill: parent
        text: line.name
        onClicked: line.chosen(line.userId, line.plainName, line.avatar)
        background: Rectangle {
            radius: 8
            color: rowButton.hovered ? Theme.tint_05 : "transparent"
        }
        Row {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 8
            spacing: 10
            Avatar {
                anchors.verticalCenter: parent.verticalCenter
                name: line.plainName
                identity: line.userId
                size: 32
                fontSize: 12
                image: line.avatar
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 42 - (badgeBox.visible ? badgeBox.width + 10 : 0)
                spacing: 1
                NameLabel {
                    width: parent.width
                    name: line.name
                    size: 13
                    weight: 500
                    ellipsis: true
                }
                KLabel {
                    width: parent.width
                    text: line.userId
                    size: 11
                    font.family: Theme.monoFont
                    colour: Theme.text_muted
                    ellipsis: true
                }
            }
            Rectangle {
                id: badgeBox
                visible: line.badge !== ""
                anchors.verticalCenter: parent.verticalCenter
                width: badgeText.implicitWidth + 12
                height: badgeText.implicitHeight + 4
                radius: 4
                color: Theme.tint_07
                KLabel {
                    id: badgeText
                    anchors.centerIn: parent
                    text: line.badge
                    size: 10
                    weight: 600
                    colour: Theme.text_secondary
                }
            }
        }
    }
}
