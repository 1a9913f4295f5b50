import QtQuick
import QtQuick.Controls
import Hushwren

// A secondary action written as accent-coloured text.
Button {
    id: button
    flat: true
    implicitHeight: 40
    property color tint: Ui.accent
    background: Rectangle {
        radius: 20
        color: button.hovered ? Ui.containerHigh : "transparent"
    }
    contentItem: Text {
        text: button.text
        color: button.enabled ? button.tint : Ui.secondaryText
        font.pixelSize: Ui.bodyFont
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
