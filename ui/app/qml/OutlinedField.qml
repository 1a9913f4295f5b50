import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// A labelled, filled and outlined text field with an optional inline error and counter.
ColumnLayout {
    id: field
    property alias text: input.text
    property alias input: input
    property string label: ""
    property string hint: ""
    property string errorText: ""
    property int maximumLength: 32767
    property bool showCounter: false
    property bool multiline: false
    spacing: 4

    Text {
        text: field.label
        font.pixelSize: Ui.smallFont
        color: field.errorText !== "" ? Ui.error : Ui.secondaryText
    }
    TextField {
        id: input
        Layout.fillWidth: true
        placeholderText: field.hint
        maximumLength: field.maximumLength
        color: Ui.textColor
        placeholderTextColor: Ui.secondaryText
        selectByMouse: true
        font.pixelSize: Ui.bodyFont
        leftPadding: 14
        rightPadding: 14
        topPadding: 12
        bottomPadding: 12
        background: Rectangle {
            radius: 10
            color: Ui.containerLow
            border.width: input.activeFocus ? 2 : 1
            border.color: field.errorText !== "" ? Ui.error : input.activeFocus ? Ui.accent : Ui.outline
        }
    }
    RowLayout {
        Layout.fillWidth: true
        visible: field.errorText !== "" || field.showCounter
        Text {
            Layout.fillWidth: true
            text: field.errorText
            color: Ui.error
            font.pixelSize: Ui.smallFont
            wrapMode: Text.Wrap
        }
        Text {
            visible: field.showCounter
            text: input.length + "/" + field.maximumLength
            color: Ui.secondaryText
            font.pixelSize: Ui.smallFont
        }
    }
}
