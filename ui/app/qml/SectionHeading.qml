import QtQuick
import QtQuick.Layouts
import Hushwren

Text {
    Layout.fillWidth: true
    Layout.topMargin: 12
    font.pixelSize: Ui.smallFont + 1
    font.bold: true
    color: Ui.accent
}
