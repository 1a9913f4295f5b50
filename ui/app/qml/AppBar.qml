import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// A title bar on the page background: an optional back button, an optional logo, the title and
// actions at the right.
ToolBar {
    id: bar
    property string title: ""
    property bool showBack: false
    property real logoSize: 0
    default property alias actions: actionRow.data
    signal back()

    background: Rectangle { color: Ui.surface }
    implicitHeight: 60

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.showBack ? 4 : 16
        anchors.rightMargin: 12
        spacing: 8
        ToolButton {
            objectName: "back"
            visible: bar.showBack
            Accessible.name: Ui.tr("返回", "Back")
            contentItem: Icon { name: "back"; color: Ui.textColor }
            onClicked: bar.back()
        }
        BrandMark { visible: bar.logoSize > 0; size: bar.logoSize }
        Text {
            Layout.fillWidth: true
            text: bar.title
            elide: Text.ElideRight
            font.pixelSize: Ui.titleFont + 2
            font.bold: true
            color: Ui.textColor
        }
        RowLayout {
            id: actionRow
            spacing: 8
        }
    }
}
