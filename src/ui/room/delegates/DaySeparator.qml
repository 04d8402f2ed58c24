import QtQuick

// "Сегодня", "Вчера", a weekday or a date above the first row of a day.
DividerRow {
    required property string itemId
    required property string dayLabel

    objectName: "day-" + itemId
    label: dayLabel
}
