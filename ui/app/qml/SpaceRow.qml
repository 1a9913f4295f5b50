import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// One chat space in the home list: round avatar with the name's first character, name, subtitle,
// an unread dot and a chevron.
ItemDelegate {
    id: row
    property string name: ""
    property string initial: ""
    property string subtitle: ""
    property bool unseen: false
    property bool muted: false

    background: Rectangle {
        radius: Ui.radius
        color: row.hovered ? Ui.containerHigh : Ui.containerLowest
        border.color: Ui.outline
    }
    contentItem: RowLayout {
        spacing: 14
        Rectangle {
            Layout.preferredWidth: 42
            Layout.preferredHeight: 42
            radius: 21
            color: row.muted ? Ui.containerHigh : Ui.accentContainer
            Text {
                anchors.centerIn: parent
                text: row.initial
                color: row.muted ? Ui.secondaryText : Ui.textOnAccentContainer
                font.pixelSize: Ui.titleFont
                font.bold: true
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: row.name
                elide: Text.ElideRight
                font.pixelSize: Ui.bodyFont + 1
                font.bold: true
                color: Ui.textColor
            }
            Text {
                Layout.fillWidth: true
                text: row.subtitle
                elide: Text.ElideRight
                font.pixelSize: Ui.smallFont
                color: Ui.secondaryText
            }
        }
        Rectangle {
            objectName: "unseen-dot"
            visible: row.unseen
            Layout.preferredWidth: 10
            Layout.preferredHeight: 10
            radius: 5
            color: Ui.accent
        }
        Icon { name: "chevron"; color: Ui.secondaryText; size: 20 }
    }
}
