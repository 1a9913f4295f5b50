import QtQuick
import Hushwren

// A reaction's burst over the bubble: the emoji flies from `origin` (its chip's centre) to a peak
// above it, hangs there and comes back, while eight particles spread around the peak. `progress`
// runs from 0 to 1; at rest (0 or 1) nothing is drawn. Takes no input and is hidden from
// assistive technology.
Item {
    id: burst
    property string emoji: ""
    property real progress: 1
    property point origin: Qt.point(0, 0)

    // The scale of a chip while its burst runs at `t`.
    function badgeScale(t) { return particles.badgeScaleAt(t) }

    readonly property bool drawing: particles.active
    enabled: false
    Accessible.ignored: true

    ReactionBurstParticles {
        id: particles
        objectName: "reaction-burst-particles"
        anchors.fill: parent
        emoji: burst.emoji
        progress: burst.progress
        origin: burst.origin
    }
    EmojiGlyph {
        objectName: "reaction-burst-glyph"
        visible: particles.active
        emoji: burst.emoji
        size: Math.max(1, particles.glyphSize)
        x: particles.glyphPosition.x - width / 2
        y: particles.glyphPosition.y - height / 2
        scale: particles.glyphScale
        rotation: particles.glyphRotation
        opacity: particles.glyphOpacity
        Accessible.ignored: true
    }
}
