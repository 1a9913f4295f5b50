import QtQuick
import QtQuick.Controls
import Hushwren

// The two-segment interface language switch of the title bars.
Row {
    id: languageToggle
    objectName: "language-toggle"
    spacing: 0
    readonly property bool inScope: AppScope.hasLanguage
    readonly property string code: inScope ? AppScope.language.code : "zh"
    enabled: inScope
    Accessible.name: Ui.tr("界面语言", "App language")

    Repeater {
        model: [{ value: "zh", label: "中文", tip: "中文" }, { value: "en", label: "EN", tip: "English" }]
        delegate: Button {
            id: segment
            required property var modelData
            required property int index
            objectName: "language-" + modelData.value
            text: modelData.label
            readonly property bool selected: languageToggle.code === segment.modelData.value
            flat: !selected
            Accessible.checkable: true
            Accessible.checked: selected
            implicitWidth: 56
            implicitHeight: 36
            topInset: 0
            bottomInset: 0
            ToolTip.visible: hovered
            ToolTip.text: modelData.tip
            ToolTip.delay: 600
            background: Rectangle {
                radius: 18
                color: segment.selected ? Ui.accentContainer : "transparent"
                border.color: Ui.outline
            }
            contentItem: Text {
                text: segment.text
                color: segment.selected ? Ui.textOnAccentContainer : Ui.textColor
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: Ui.smallFont
                font.bold: segment.selected
            }
            onClicked: {
                if (selected) return
                AppScope.language.choose(modelData.value).then(function (failure) {
                    if (failure !== "")
                        Ui.showNotice(Ui.tr("语言已切换，但暂时无法保存。请稍后重新选择。",
                                            "Language changed, but could not be saved. Please select it again later."))
                })
            }
        }
    }
}
