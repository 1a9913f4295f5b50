import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// A row of mutually exclusive segments; `options` holds {value, label, icon}.
RowLayout {
    id: segmented
    property var options: []
    property var value
    property string keyPrefix: ""
    signal chosen(var value)
    spacing: 0

    Repeater {
        model: segmented.options
        delegate: Button {
            id: segment
            required property var modelData
            required property int index
            objectName: segmented.keyPrefix + modelData.value
            Layout.fillWidth: true
            implicitHeight: 44
            topInset: 0
            bottomInset: 0
            readonly property bool selected: segmented.value === modelData.value
            background: Rectangle {
                color: segment.selected ? Ui.accentContainer : Ui.containerLowest
                border.color: Ui.outline
                radius: 22
            }
            contentItem: RowLayout {
                spacing: 6
                Item { Layout.fillWidth: true }
                Icon {
                    visible: segment.modelData.icon !== undefined
                    name: segment.modelData.icon || ""
                    size: 18
                    color: segment.selected ? Ui.textOnAccentContainer : Ui.textColor
                }
                Text {
                    text: segment.modelData.label
                    color: segment.selected ? Ui.textOnAccentContainer : Ui.textColor
                    font.pixelSize: Ui.bodyFont
                    font.bold: segment.selected
                }
                Item { Layout.fillWidth: true }
            }
            onClicked: if (!selected) segmented.chosen(modelData.value)
        }
    }
}
