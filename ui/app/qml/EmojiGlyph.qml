import QtQuick
import Hushwren

// One emoji, drawn the same on every device: its catalog picture in a size × size square, or the
// emoji as text (font size `size`, line height 1, centred) when it is no catalog emoji or its
// picture cannot be loaded. Pictures load off the UI thread; a new picture replaces the shown one
// only once it has loaded, so changing `emoji` never flashes an empty square. Assistive technology
// reads an image named after the emoji in the interface language (the emoji itself outside the
// catalog). Used by the emoji picker, reaction chips and the reaction burst.
// The picker makes dozens of these at once while the user types a search: the second picture (for
// a change of emoji) and the text are made only when first needed.
Item {
    id: glyph

    property string emoji: ""
    property real size: 29

    readonly property string source: EmojiArtwork.source(emoji)
    readonly property bool showsText: source === "" || failed
    property bool failed: false
    property Image front: null
    property Image second: null

    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Graphic
    // Not looked up where the control holding the glyph names it (and the glyph is ignored).
    Accessible.name: Accessible.ignored ? "" : EmojiArtwork.name(emoji, Ui.english)

    onSourceChanged: load()
    Component.onCompleted: load()

    // Loads the picture into the image that is not shown.
    function load() {
        failed = false
        if (source === "") return
        const holding = String(first.source) === source ? first
                        : second !== null && String(second.source) === source ? second : null
        if (holding !== null) {
            if (front === null || String(front.source) !== source) settle(holding)
            return
        }
        if (front !== first) {
            first.source = source
            return
        }
        if (second === null) second = pictureComponent.createObject(glyph)
        second.source = source
    }

    function settle(image) {
        if (String(image.source) !== source) return
        if (image.status === Image.Ready) {
            front = image
            const other = image === first ? second : first
            if (other !== null) other.source = ""
        } else if (image.status === Image.Error) {
            failed = true
        }
    }

    Component {
        id: pictureComponent
        Image {
            id: picture
            anchors.fill: parent
            asynchronous: true
            sourceSize.width: 72
            sourceSize.height: 72
            fillMode: Image.PreserveAspectFit
            visible: glyph.front === picture && !glyph.showsText
            onStatusChanged: glyph.settle(picture)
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
    Loader {
        anchors.fill: parent
        active: glyph.showsText
        sourceComponent: Text {
            text: glyph.emoji
            font.pixelSize: Math.max(1, glyph.size)
            lineHeight: 1
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            color: Ui.textColor
            Accessible.ignored: true
        }
    }
}
