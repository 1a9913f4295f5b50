import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// The main action of a screen: accent fill, at least 52 × 48.
Button {
    id: button
    property string iconName: ""
    property bool busy: false
    property bool danger: false
    implicitHeight: 48
    implicitWidth: Math.max(52, contentItem.implicitWidth + 40)
    topInset: 0
    bottomInset: 0
    background: Rectangle {
        radius: 24
        color: !button.enabled ? Ui.containerHigh : button.danger ? Ui.error : Ui.accent
        opacity: button.down ? 0.85 : 1
    }
    contentItem: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        BusyIndicator {
            visible: button.busy
            running: button.busy
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        Icon {
            visible: !button.busy && button.iconName !== ""
            name: button.iconName
            size: 20
            color: label.color
        }
        Text {
            id: label
            text: button.text
            font.pixelSize: Ui.bodyFont
            font.bold: true
            color: !button.enabled ? Ui.secondaryText : button.danger ? Ui.textOnError : Ui.textOnAccent
        }
        Item { Layout.fillWidth: true }
    }
}
