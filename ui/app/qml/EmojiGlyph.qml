import QtQuick
import Hushwren

// One emoji, drawn the same on every device: its catalog picture in a size × size square, or the
// emoji as text (font size `size`, line height 1, centred) when it is no catalog emoji or its
// picture cannot be loaded. Pictures load off the UI thread; a new picture replaces the shown one
// only once it has loaded, so changing `emoji` never flashes an empty square. Assistive technology
// reads an image named after the emoji in the interface language (the emoji itself outside the
// catalog). Used by the emoji picker, reaction chips and the reaction burst.
Item {
    id: glyph

    property string emoji: ""
    property real size: 29

    readonly property string source: EmojiArtwork.source(emoji)
    readonly property bool showsText: source === "" || failed
    property bool failed: false
    property Image front: null

    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Graphic
    Accessible.name: EmojiArtwork.name(emoji, Ui.english)

    onSourceChanged: load()
    Component.onCompleted: load()

    // Loads the picture into the image that is not shown.
    function load() {
        failed = false
        if (source === "") return
        if (String(first.source) === source || String(second.source) === source) {
            if (front === null || String(front.source) !== source) {
                settle(String(first.source) === source ? first : second)
            }
            return
        }
        const back = front === first ? second : first
        back.source = source
    }

    function settle(image) {
        if (String(image.source) !== source) return
        if (image.status === Image.Ready) {
            front = image
            const other = image === first ? second : first
            other.source = ""
        } else if (image.status === Image.Error) {
            failed = true
        }
    }

    Image {
        id: first
        anchors.fill: parent
        asynchronous: true
        sourceSize.width: 72
        sourceSize.height: 72
        fillMode: Image.PreserveAspectFit
        visible: glyph.front === first && !glyph.showsText
        onStatusChanged: glyph.settle(first)
    }
    Image {
        id: second
        anchors.fill: parent
        asynchronous: true
        sourceSize.width: 72
        sourceSize.height: 72
        fillMode: Image.PreserveAspectFit
        visible: glyph.front === second && !glyph.showsText
        onStatusChanged: glyph.settle(second)
    }
    Text {
        anchors.fill: parent
        visible: glyph.showsText
        text: visible ? glyph.emoji : ""
        font.pixelSize: Math.max(1, glyph.size)
        lineHeight: 1
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Ui.textColor
        Accessible.ignored: true
    }
}
