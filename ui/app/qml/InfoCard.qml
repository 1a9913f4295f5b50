import QtQuick
import QtQuick.Layouts
import Hushwren

// A rounded, outlined card with an icon, a bold title and a body; title and body are system texts
// (translated in English mode). `warning` uses the error-container colours.
Rectangle {
    id: card
    property string icon: "info"
    property string title: ""
    property string body: ""
    property bool warning: false
    default property alias extra: extraColumn.data

    radius: Ui.radius
    color: warning ? Ui.errorContainer : Ui.container
    border.color: warning ? Ui.error : Ui.outline
    border.width: 1
    implicitHeight: row.implicitHeight + 32
    implicitWidth: 320

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14
        Icon {
            Layout.alignment: Qt.AlignTop
            name: card.icon
            color: card.warning ? Ui.textOnErrorContainer : Ui.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Text {
                Layout.fillWidth: true
                text: Ui.appText(card.title)
                font.bold: true
                font.pixelSize: Ui.bodyFont
                color: card.warning ? Ui.textOnErrorContainer : Ui.textColor
                wrapMode: Text.Wrap
            }
            Text {
                Layout.fillWidth: true
                visible: text.length > 0
                text: Ui.appText(card.body)
                font.pixelSize: Ui.smallFont + 1
                color: card.warning ? Ui.textOnErrorContainer : Ui.secondaryText
                wrapMode: Text.Wrap
                lineHeight: 1.15
            }
            ColumnLayout {
                id: extraColumn
                Layout.fillWidth: true
                visible: children.length > 0
            }
        }
    }
}
