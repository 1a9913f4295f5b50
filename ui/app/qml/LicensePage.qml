import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// The licence texts shipped with the program: a list of packages, and the chosen one's text.
Page {
    id: page
    objectName: "license-page"
    property int selected: -1
    background: Rectangle { color: Ui.surface }
    header: AppBar {
        title: page.selected < 0 ? Ui.tr("表情资源与开源许可", "Emoji and open-source licenses") : licenses.data(licenses.index(page.selected, 0), Qt.DisplayRole)
        showBack: true
        onBack: if (page.selected >= 0) page.selected = -1; else Ui.goBack(page)
    }
    LicenseModel { id: licenses }

    ListView {
        anchors.fill: parent
        anchors.margins: 16
        visible: page.selected < 0
        model: licenses
        spacing: 8
        delegate: SpaceRow {
            required property string packageName
            required property int index
            width: ListView.view.width
            implicitHeight: 56
            initial: "©"
            name: packageName
            onClicked: page.selected = index
        }
    }
    ScrollView {
        anchors.fill: parent
        anchors.margins: 16
        visible: page.selected >= 0
        TextArea {
            readOnly: true
            wrapMode: TextEdit.Wrap
            text: page.selected >= 0 ? licenses.text(page.selected) : ""
            color: Ui.textColor
            font.family: Ui.monoFamily
            font.pixelSize: Ui.smallFont
            background: null
        }
    }
}
