import QtQuick
import QtQuick.Layouts
import Kivo.Ui
import Kivo.Ui.Settings.Account

// One session of the account: trust badge, name (with "Это устройство"), activity and device id,
// the trust status and the "Выйти" link, and under it the sign-out panel while it is open.
Item {
    id: row
    required property AccountSettingsController controller
    required property int index
    required property string deviceId
    required property string name
    required property string activity
    required property bool current
    required property int trust
    required property string status
    readonly property bool removing: controller.removalDevice === deviceId
    readonly property color trustColour: trust === DeviceListModel.Verified ? Theme.success_text : trust === DeviceListModel.Unverified ? Theme.warning_text : Theme.text_muted

    objectName: "device-" + deviceId
    implicitHeight: column.implicitHeight + 28

    Rectangle {
        visible: row.index > 0
        width: parent.width
        height: 1
        color: Theme.border
    }

    Column {
        id: column
        anchors {
            fill: parent
            margins: 14
        }
        spacing: 12
        RowLayout {
            width: parent.width
            spacing: 14
            Rectangle {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                radius: 11
                color: row.trust === DeviceListModel.Verified ? Theme.success_bg : row.trust === DeviceListModel.Unverified ? Theme.warning_bg : Theme.tint_07
                Icon {
                    anchors.centerIn: parent
                    visible: row.trust === DeviceListModel.Verified
                    name: "check"
                    size: 12
                    stroke: 1.8
                    colour: row.trustColour
                }
                KLabel {
                    anchors.centerIn: parent
                    visible: row.trust !== DeviceListModel.Verified
                    text: row.trust === DeviceListModel.Unverified ? "!" : "?"
                    size: 11
                    weight: 700
                    colour: row.trustColour
                }
            }
            Column {
                Layout.fillWidth: true
                spacing: 3
                Row {
                    width: parent.width
                    spacing: 8
                    KLabel {
                        objectName: "device-name-" + row.deviceId
                        width: Math.min(implicitWidth, parent.width - (chip.visible ? chip.width + 8 : 0))
                        text: row.name
                        size: 13.5
                        weight: 500
                        ellipsis: true
                    }
                    Rectangle {
                        id: chip
                        visible: row.current
                        width: chipLabel.implicitWidth + 14
                        height: chipLabel.implicitHeight + 4
                        radius: height / 2
                        color: Theme.tint_07
                        KLabel {
                            id: chipLabel
                            objectName: "device-current"
                            anchors.centerIn: parent
                            text: "Это устройство"
                            size: 11
                            weight: 600
                            colour: Theme.text_secondary
                        }
                    }
                }
                KLabel {
                    objectName: "device-activity-" + row.deviceId
                    width: parent.width
                    text: row.activity
                    size: 12
                    colour: Theme.text_muted
                    ellipsis: true
                }
                KLabel {
                    text: row.deviceId
                    size: 11
                    colour: Theme.text_muted
                    font.family: Theme.monoFont
                }
            }
            Row {
                spacing: 6
                KLabel {
                    objectName: "device-status-" + row.deviceId
                    text: row.status
                    size: 12
                    weight: 600
                    colour: row.trustColour
                }
                LinkButton {
                    objectName: "device-out-" + row.deviceId
                    visible: !row.current && !row.removing
                    label: "Выйти"
                    weight: 500
                    colour: Theme.danger
                    onClicked: row.controller.start_device_removal(row.deviceId)
                }
            }
        }
        // Kept while the row lives, shown for the device being signed out; its password is
        // cleared whenever a panel opens, closes or a request ends.
        RemovalPanel {
            width: parent.width
            visible: row.removing
            controller: row.controller
        }
    }
}
