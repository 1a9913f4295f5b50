import QtQuick
import Hushwren

// One cell of the emoji picker's grids: the emoji drawn at 29, read by assistive technology as its
// name and what choosing it does (insert or react). The picker sets the key prefix
// ("reaction-grid-" or "reaction-recent-"; none, and no key, while the grid keeps the cell for
// reuse) and handles `clicked`.
// A plain item with a tap and a hover handler rather than a button control: a search makes a few
// dozen cells at once while the user types, and a control costs several times as much to make.
Item {
    id: cell

    property string emoji: ""
    property string keyPrefix: "reaction-grid-"
    property bool insertMode: false
    // The keyboard's position in the grid.
    property bool current: false
    // The emoji's name in the interface language where the grid's model has it (else looked up).
    property string name: ""
    readonly property bool pressed: tap.pressed
    readonly property bool hovered: hover.hovered

    signal clicked()

    objectName: keyPrefix === "" ? "" : keyPrefix + emoji

    readonly property string label: {
        const name = cell.name !== "" ? cell.name : EmojiArtwork.name(emoji, Ui.english)
        return Ui.english ? name + ", " + (insertMode ? "Insert" : "React")
                          : name + "，" + (insertMode ? "插入" : "回应")
    }
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.focusable: false
    Accessible.onPressAction: if (enabled) clicked()

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: cell.pressed ? Ui.containerHigh : cell.hovered || cell.current ? Ui.container : "transparent"
        border.width: cell.current ? 2 : 0
        border.color: Ui.accent
    }
    EmojiGlyph {
        anchors.centerIn: parent
        emoji: cell.emoji
        size: 29
        Accessible.ignored: true
    }
    TapHandler {
        id: tap
        onTapped: cell.clicked()
    }
    HoverHandler {
        id: hover
    }
}
