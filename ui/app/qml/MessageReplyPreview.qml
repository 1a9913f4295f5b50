import QtQuick
import QtQuick.Layouts
import Hushwren

// A quoted message: an accent bar, the quoted sender and up to two lines of its text. `found` is
// false when the quoted message is not on this device.
Rectangle {
    id: preview
    property bool found: false
    property string sender: ""
    property bool expiredId: false
    property string text: ""
    property bool isVoice: false
    property bool tappable: false
    default property alias trailing: trailingRow.data
    signal tapped()

    radius: 8
    color: Ui.containerLow
    implicitHeight: column.implicitHeight + 16
    // Room for the first line whole (such as "Original message is not on this device"); the quoted
    // text wraps within it. 24 of margins, 5 between the lines and the trailing row.
    implicitWidth: Math.max(240, Math.ceil(firstLine.implicitWidth) + 29 + trailingRow.implicitWidth)
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.description: tappable ? Ui.tr("查看原消息", "Go to original message") : ""

    Rectangle {
        width: 3
        radius: 1.5
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.margins: 6
        color: Ui.accent
    }
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        ColumnLayout {
            id: column
            Layout.fillWidth: true
            spacing: 2
            Text {
                id: firstLine
                objectName: "reply-first-line"
                Layout.fillWidth: true
                text: !preview.found ? Ui.tr("引用消息未在本机保存", "Original message is not on this device")
                      : preview.expiredId ? Ui.tr("已过期 ID", "Expired ID") : preview.sender
                font.pixelSize: Ui.smallFont
                font.bold: true
                color: Ui.accent
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                visible: preview.found
                text: preview.isVoice ? Ui.tr("变声语音", "Voice with effects") : preview.text
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
                font.pixelSize: Ui.smallFont
                color: Ui.secondaryText
            }
        }
        RowLayout { id: trailingRow }
    }
    TapHandler {
        enabled: preview.tappable
        onTapped: preview.tapped()
    }
}
