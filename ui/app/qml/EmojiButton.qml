import QtQuick
import QtQuick.Controls
import Hushwren

// One cell of the emoji picker's grids: the emoji drawn at 29, read by assistive technology as its
// name and what choosing it does (insert or react). The picker sets the key prefix
// ("reaction-grid-" or "reaction-recent-") and handles `clicked`.
AbstractButton {
    id: cell

    property string emoji: ""
    property string keyPrefix: "reaction-grid-"
    property bool insertMode: false
    // The keyboard's position in the grid.
    property bool current: false

    objectName: keyPrefix + emoji
    focusPolicy: Qt.NoFocus
    hoverEnabled: true
    padding: 0

    readonly property string label: {
        const name = EmojiArtwork.name(emoji, Ui.english)
        return Ui.english ? name + ", " + (insertMode ? "Insert" : "React")
                          : name + "，" + (insertMode ? "插入" : "回应")
    }
    Accessible.name: label

    background: Rectangle {
        radius: 10
        color: cell.pressed ? Ui.containerHigh : cell.hovered || cell.current ? Ui.container : "transparent"
        border.width: cell.current ? 2 : 0
        border.color: Ui.accent
    }
    contentItem: Item {
        EmojiGlyph {
            anchors.centerIn: parent
            emoji: cell.emoji
            size: 29
            Accessible.ignored: true
        }
    }
}
