import QtQuick
import QtQuick.Layouts
import Hushwren

// Hides the window's content whenever the application is not in the foreground. The content stays
// alive underneath (not shown, its animations paused, no keyboard focus) and comes back unchanged.
Item {
    id: shield
    default property alias content: holder.data
    // Whether the application is in the foreground; tests may set it.
    property int applicationState: Qt.application.state
    // The offscreen platform (checks, benchmarks) shows nothing to anyone and is never in the
    // foreground: there is nothing to cover.
    property bool followsApplication: Qt.platform.pluginName !== "offscreen"
    readonly property bool covered: followsApplication && applicationState !== Qt.ApplicationActive
    onCoveredChanged: Ui.foreground = !covered
    Component.onCompleted: Ui.foreground = !covered

    Item {
        id: holder
        anchors.fill: parent
        visible: !shield.covered
        enabled: !shield.covered
    }

    Rectangle {
        objectName: "privacy-cover"
        anchors.fill: parent
        visible: shield.covered
        color: Ui.surface
        ColumnLayout {
            anchors.centerIn: parent
            spacing: 12
            Icon { Layout.alignment: Qt.AlignHCenter; name: "lock"; size: 40; color: Ui.accent }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Hushwren"
                font.pixelSize: Ui.titleFont + 2
                font.bold: true
                color: Ui.textColor
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: Ui.tr("返回窗口后继续聊天", "Return to this window to continue chatting")
                font.pixelSize: Ui.bodyFont
                color: Ui.secondaryText
            }
        }
    }
}
