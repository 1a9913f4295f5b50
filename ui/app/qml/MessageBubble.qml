import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Hushwren

// One message of the open chat: sender, quoted message, text (or a voice message), reactions and
// the time with the delivery state. Double tap sends a heart, right click or a long press opens
// the reaction and reply menu, a swipe to the left quotes the message, a reaction chip toggles
// that reaction, and the copy button copies the text. An added reaction — the user's own or
// another member's — flies out of its chip and back (ReactionBurst), unless motion is reduced.
// The chat page gives it the row's roles and its actions: `reactAction(emoji)` and
// `quickLikeAction()` return the chat's pending result ({ok, error} through `then`); either may be
// null, as may the reply (`replyAvailable`).
// A chat shows many bubbles and a list recycles them (`pooled`): parts that most messages lack (the
// quoted message, the voice button, the burst) are made only when needed, and the parts are placed
// by hand rather than by layouts.
Item {
    id: bubble
    objectName: "message-" + messageId
    property string messageId: ""
    property string sender: ""
    property bool expiredId: false
    property string text: ""
    property var createdAt: 0
    property string state: ""
    property bool readByOthers: false
    property var reactions: []
    property bool isVoice: false
    property var voiceDurationMs: 0
    property string replyTo: ""
    property bool replyFound: false
    property string replySender: ""
    property bool replyExpired: false
    property string replyText: ""
    property bool replyIsVoice: false
    property bool canInteract: false
    property bool highlighted: false
    property real maxWidth: 720
    // The desktop's text scale (1: normal).
    property real textScale: 1
    // The chat whose voice messages the voice bubble loads.
    property ChatView chatView: null
    property var reactAction: null
    property var quickLikeAction: null
    property bool replyAvailable: true
    property bool openReplyAvailable: true
    // Whether animations run for this bubble at all (false while its page is hidden).
    property bool animationsEnabled: true

    signal replyRequested()
    signal openReply()
    signal pickReaction()

    readonly property bool canReply: canInteract && replyAvailable

    property bool copied: false
    property real swipeOffset: 0
    property bool swiping: false
    property bool quickLikeRunning: false

    // The running burst: `reactionMotion` goes from 0 to 1 over 720 ms and rests at 1.
    property real reactionMotion: 1
    property string burstEmoji: ""
    property point burstOrigin: Qt.point(0, 0)
    property int motionGeneration: 0
    // Shared with pending callbacks, which may outlive the bubble or its message: they check
    // `alive` first.
    property var life: ({ alive: true })
    // Set while a list keeps the bubble for another message (hidden, shows nothing it had).
    property bool pooled: false
    // The reactions of the shown version of the message, to see which counts grew.
    property var shownReactions: []
    property string shownMessageId: ""
    property bool completed: false

    // The delivery label and the time of the message. Written out here rather than as functions
    // (or with Ui.tr): a list re-evaluates them for every bubble it recycles while scrolling, and
    // every call of a function of a QML object costs far more than these few lines.
    readonly property string deliveryLabel: {
        const english = Ui.english
        if (readByOthers) return english ? "Read" : "已读取"
        if (state === "pending") return english ? "Waiting to send" : "等待发送"
        if (state === "retired") return english ? "Old key · not resent" : "旧密钥待发 · 未自动重发"
        if (state === "stored" || state === "p2p") return english ? "Sent" : "已发送"
        return english ? "Unconfirmed" : "待确认"
    }
    readonly property string clockTime: {
        const d = new Date(Number(createdAt))
        const h = d.getHours()
        const m = d.getMinutes()
        return (h < 10 ? "0" : "") + h + ":" + (m < 10 ? "0" : "") + m
    }
    function chipName(emoji, count) {
        const name = EmojiArtwork.name(emoji, Ui.english)
        return Ui.tr(name + "，" + count + " 人回应", name + ", " + count + " " + (count === 1 ? "reaction" : "reactions"))
    }

    // ---- Reactions and their bursts ----

    function isMine(emoji) {
        const list = reactions || []
        for (let i = 0; i < list.length; ++i) if (list[i].emoji === emoji && list[i].mine) return true
        return false
    }

    // Reacts with `emoji` (the chat toggles it); an added reaction bursts from its chip.
    function react(emoji) {
        if (!canInteract || !reactAction) return
        const already = isMine(emoji)
        const generation = motionGeneration
        const message = messageId
        const life = bubble.life
        reactAction(emoji).then(function (result) {
            if (!result || !result.ok) {
                Ui.showError(result ? result.error : "")
                return
            }
            if (already || !life.alive) return
            bubble.afterFrame(function () {
                if (generation === bubble.motionGeneration && message === bubble.messageId) bubble.queueBurst(emoji)
            })
        })
    }

    function sendQuickLike() {
        if (!canInteract || !quickLikeAction || quickLikeRunning) return
        quickLikeRunning = true
        const generation = motionGeneration
        const message = messageId
        const life = bubble.life
        quickLikeAction().then(function (result) {
            if (life.alive) bubble.quickLikeRunning = false
            if (!result || !result.ok) {
                Ui.showError(result ? result.error : "")
                return
            }
            if (!life.alive) return
            bubble.afterFrame(function () {
                if (generation === bubble.motionGeneration && message === bubble.messageId) bubble.queueBurst("\u2665\uFE0F")
            })
        })
    }

    // Runs `fn` once the window has drawn its next frame, unless the bubble is gone by then.
    function afterFrame(fn) {
        const life = bubble.life
        Ui.afterFrame(bubble, function () { if (life.alive) fn() })
    }

    function burstAllowed() {
        return bubble.visible && animationsEnabled && canInteract && !Ui.reducedMotion
    }

    function chipFor(emoji) {
        for (let i = 0; i < chips.count; ++i) {
            const chip = chips.itemAt(i)
            if (chip && chip.modelData.emoji === emoji) return chip
        }
        return null
    }

    function queueBurst(emoji) {
        if (!burstAllowed()) return
        if (motion.running && burstEmoji === emoji) return
        const generation = ++motionGeneration
        afterFrame(function () {
            if (generation !== bubble.motionGeneration || !bubble.burstAllowed()) return
            if (motion.running && bubble.burstEmoji === emoji) return
            const chip = bubble.chipFor(emoji)
            const origin = chip && chip.width > 0
                ? chip.mapToItem(card, chip.width / 2, chip.height / 2)
                : Qt.point(36, Math.max(24, card.height - 30))
            motion.stop()
            bubble.burstEmoji = emoji
            bubble.burstOrigin = Qt.point(origin.x, origin.y)
            bubble.reactionMotion = 0
            motion.start()
        })
    }

    function stopBursts() {
        ++motionGeneration
        motion.stop()
        reactionMotion = 1
        burstEmoji = ""
        burstOrigin = Qt.point(0, 0)
    }

    NumberAnimation {
        id: motion
        target: bubble
        property: "reactionMotion"
        from: 0
        to: 1
        duration: 720
        onRunningChanged: if (!running) { bubble.burstEmoji = ""; bubble.burstOrigin = Qt.point(0, 0) }
    }

    // A new version of the same message: the last emoji (in chip order) whose count grew bursts,
    // so other members' reactions animate too.
    onReactionsChanged: {
        const now = reactions || []
        const before = shownReactions || []
        const sameMessage = completed && !pooled && shownMessageId === messageId
        shownReactions = now
        shownMessageId = messageId
        if (!sameMessage || !canInteract) return
        let grown = ""
        for (let i = 0; i < now.length; ++i) {
            let previous = 0
            for (let j = 0; j < before.length; ++j) if (before[j].emoji === now[i].emoji) previous = before[j].count
            if (now[i].count > previous) grown = now[i].emoji
        }
        if (grown !== "") queueBurst(grown)
    }
    // Where a list recycles bubbles, the bursts end inline (a waiting one by its generation) and
    // stopBursts() runs only for a running one: a call of a QML object's function costs far more.
    onMessageIdChanged: {
        ++motionGeneration
        if (motion.running || burstEmoji !== "") stopBursts()
        shownMessageId = messageId
        shownReactions = reactions || []
    }
    onCanInteractChanged: if (!canInteract) stopBursts()
    onAnimationsEnabledChanged: if (!animationsEnabled) stopBursts()
    onVisibleChanged: {
        if (visible) return
        ++motionGeneration
        if (motion.running || burstEmoji !== "") stopBursts()
    }
    onCanReplyChanged: if (!canReply) { swipeReturn.stop(); swiping = false; swipeOffset = 0 }
    readonly property bool motionReduced: Ui.reducedMotion
    onMotionReducedChanged: if (motionReduced) stopBursts()

    // A list recycles the bubble: what belonged to the old message ends, the new one starts afresh.
    ListView.onPooled: {
        pooled = true
        visible = false
        life.alive = false
        life = { alive: true }
        ++motionGeneration
        if (motion.running || burstEmoji !== "") stopBursts()
        if (swipeReturn.running) swipeReturn.stop()
        swiping = false
        swipeOffset = 0
        quickLikeRunning = false
        taps.lastTapAt = 0
        if (copyTimer.running) copyTimer.stop()
        copied = false
        if (menu) menu.close()
    }
    ListView.onReused: {
        pooled = false
        visible = true
        shownMessageId = messageId
        shownReactions = reactions || []
    }
    Component.onCompleted: {
        shownMessageId = messageId
        shownReactions = reactions || []
        completed = true
    }
    Component.onDestruction: {
        life.alive = false
        ++motionGeneration
        copyTimer.stop()
    }

    // ---- Layout ----

    // The width the content asks for: the sender, the quoted message and the footer at their
    // natural widths, the text at most as wide as the widest bubble allows.
    readonly property real contentWidth: Math.max(senderText.implicitWidth,
                                                  replyLoader.active ? replyLoader.implicitWidth : 0,
                                                  // Whole pixels up: a short text given less than its width would wrap its last word.
                                                  isVoice ? voiceLoader.implicitWidth : Math.min(Math.ceil(messageText.implicitWidth), maxWidth - 28),
                                                  footer.implicitWidth)
    readonly property real bubbleWidth: Math.min(maxWidth, Math.max(Math.min(210, maxWidth), contentWidth + 28))
    readonly property bool hasReactions: (reactions || []).length > 0
    // Reactions above the metadata, instead of beside it.
    readonly property bool stacked: hasReactions && (textScale > 1.3 || maxWidth < 275 || state === "retired")
    implicitHeight: card.height + (isVoice ? 0 : copyButton.height) + 6
    implicitWidth: bubbleWidth

    NumberAnimation {
        id: swipeReturn
        target: bubble
        property: "swipeOffset"
        to: 0
        duration: 180
        easing.type: Easing.OutCubic
    }

    Rectangle {
        id: card
        objectName: "bubble-" + bubble.messageId
        width: bubble.bubbleWidth
        height: content.height + 24
        x: bubble.swipeOffset / (Math.abs(bubble.swipeOffset) / 140 + 1)
        radius: Ui.radius
        color: bubble.highlighted ? Qt.tint(Ui.containerLowest, Qt.rgba(0xF3 / 255, 0x70 / 255, 0x21 / 255, 0.14)) : Ui.containerLowest
        border.color: bubble.highlighted ? Qt.rgba(0xF3 / 255, 0x70 / 255, 0x21 / 255, 0.8) : Ui.outline
        Behavior on color { enabled: !Ui.reducedMotion; ColorAnimation { duration: 180 } }
        Behavior on border.color { enabled: !Ui.reducedMotion; ColorAnimation { duration: 180 } }
        Accessible.role: Accessible.StaticText
        Accessible.name: bubble.sender + ": " + (bubble.isVoice ? Ui.tr("变声语音", "Voice with effects") : bubble.text)
        Accessible.description: !bubble.canInteract ? ""
                                : Ui.english ? "Hold to react, double-tap for a heart, swipe left to reply" : "长按选择表情回应，双击送爱心，左滑引用"

        // Top to bottom, 6 apart: sender, quoted message, text or voice, footer (reactions and
        // metadata). Widths, heights and positions are whole pixels.
        Item {
            id: content
            x: 14
            y: 12
            width: card.width - 28
            height: footer.y + footer.height
            readonly property real columnWidth: Math.round(width)
            Text {
                id: senderText
                objectName: "message-id-" + bubble.messageId
                width: content.columnWidth
                height: Math.round(implicitHeight)
                text: bubble.expiredId ? Ui.tr("已过期 ID", "Expired ID") : bubble.sender
                font.pixelSize: Ui.smallFont
                font.bold: true
                color: Ui.accent
                elide: Text.ElideRight
            }
            Loader {
                id: replyLoader
                y: senderText.height + 6
                width: content.columnWidth
                active: bubble.replyTo !== ""
                visible: active
                sourceComponent: MessageReplyPreview {
                    objectName: "message-reply-" + bubble.messageId
                    found: bubble.replyFound
                    sender: bubble.replySender
                    expiredId: bubble.replyExpired
                    text: bubble.replyText
                    isVoice: bubble.replyIsVoice
                    tappable: bubble.replyFound && bubble.openReplyAvailable
                    onTapped: bubble.openReply()
                }
            }
            Text {
                id: messageText
                objectName: "message-text-" + bubble.messageId
                y: replyLoader.active ? replyLoader.y + Math.round(replyLoader.height) + 6 : replyLoader.y
                width: content.columnWidth
                height: Math.round(implicitHeight)
                visible: !bubble.isVoice
                text: bubble.text
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignJustify
                font.pixelSize: Ui.bodyFont
                lineHeight: 1.5
                color: Ui.textColor
            }
            Loader {
                id: voiceLoader
                objectName: "voice-" + bubble.messageId
                y: messageText.y
                active: bubble.isVoice && !bubble.pooled
                visible: active
                sourceComponent: VoiceBubble {
                    messageId: bubble.messageId
                    durationMs: bubble.voiceDurationMs
                    chat: bubble.chatView
                }
            }
            // Reactions beside the metadata (bottom right), or above it when stacked; without
            // reactions the metadata alone, right-aligned.
            Item {
                id: footer
                y: (bubble.isVoice ? voiceLoader.y + Math.round(voiceLoader.height) : messageText.y + messageText.height) + 6
                width: content.columnWidth
                readonly property bool sideBySide: bubble.hasReactions && !bubble.stacked
                readonly property real metadataWidth: Math.max(clockText.implicitWidth, deliveryText.implicitWidth)
                readonly property real rowHeight: Math.max(reactionsRow.height, metadata.height)
                implicitWidth: !bubble.hasReactions ? metadataWidth
                               : bubble.stacked ? Math.max(reactionsRow.implicitWidth, metadataWidth)
                               : reactionsRow.implicitWidth + 6 + metadataWidth
                height: !bubble.hasReactions ? metadata.height
                        : bubble.stacked ? metadata.y + metadata.height : rowHeight
                Flow {
                    id: reactionsRow
                    objectName: "reactions-" + bubble.messageId
                    y: footer.sideBySide ? Math.round((footer.rowHeight - height) / 2) : 0
                    width: bubble.stacked ? footer.width : Math.max(0, footer.width - 6 - footer.metadataWidth)
                    visible: bubble.hasReactions
                    spacing: 6
                    Repeater {
                        id: chips
                        model: bubble.reactions
                        delegate: Button {
                            id: chip
                            required property var modelData
                            objectName: "reaction-" + bubble.messageId + "-" + modelData.emoji
                            implicitWidth: Math.max(48, chipRow.implicitWidth + 16)
                            implicitHeight: 40
                            topInset: 0
                            bottomInset: 0
                            enabled: bubble.canInteract
                            scale: bubble.burstEmoji === modelData.emoji && burstLoader.item ? burstLoader.item.badgeScale(bubble.reactionMotion) : 1
                            Accessible.role: bubble.canInteract ? Accessible.Button : Accessible.StaticText
                            Accessible.name: bubble.chipName(modelData.emoji, modelData.count)
                            // Another member's chip is a lighter orange, not a see-through one, so
                            // that its count stays readable on the black card too.
                            background: Rectangle { radius: 20; color: chip.modelData.mine ? "#F37021" : Qt.tint("#F37021", "#40FFFFFF") }
                            contentItem: Item {
                                implicitWidth: chipRow.implicitWidth
                                implicitHeight: chipRow.implicitHeight
                                Row {
                                    id: chipRow
                                    spacing: 4
                                    anchors.centerIn: parent
                                    EmojiGlyph {
                                        emoji: chip.modelData.emoji
                                        size: 23
                                        anchors.verticalCenter: parent.verticalCenter
                                        Accessible.ignored: true
                                    }
                                    Text {
                                        text: chip.modelData.count
                                        color: "#3B1908"
                                        font.bold: true
                                        anchors.verticalCenter: parent.verticalCenter
                                        Accessible.ignored: true
                                    }
                                }
                            }
                            onClicked: bubble.react(modelData.emoji)
                        }
                    }
                }
                // Both lines end at the bubble's right edge.
                Item {
                    id: metadata
                    objectName: "message-metadata-" + bubble.messageId
                    x: footer.sideBySide ? footer.width - width : 0
                    y: !bubble.hasReactions ? 0
                       : bubble.stacked ? Math.round(reactionsRow.height + 6) : footer.rowHeight - height
                    width: footer.sideBySide ? footer.metadataWidth : footer.width
                    height: Math.round(clockText.height) + deliveryText.height
                    Text {
                        id: clockText
                        width: metadata.width
                        horizontalAlignment: Text.AlignRight
                        text: bubble.clockTime
                        font.pixelSize: Ui.smallFont - 1
                        color: Ui.secondaryText
                    }
                    Text {
                        id: deliveryText
                        objectName: "message-delivery-" + bubble.messageId
                        y: Math.round(clockText.height)
                        width: metadata.width
                        horizontalAlignment: Text.AlignRight
                        text: bubble.deliveryLabel
                        font.pixelSize: Ui.smallFont - 1
                        color: Ui.secondaryText
                    }
                }
            }
        }

        // Made for the length of a burst only.
        Loader {
            id: burstLoader
            anchors.fill: parent
            z: 2
            active: bubble.burstEmoji !== ""
            sourceComponent: ReactionBurst {
                objectName: "reaction-burst-" + bubble.messageId
                emoji: bubble.burstEmoji
                progress: bubble.reactionMotion
                origin: bubble.burstOrigin
            }
        }

        // Taps starting on the reactions or the voice button belong to them (tapping chips and
        // the play button stays quick), never to the heart.
        function startsOnControls(point) {
            const inside = function (item) {
                if (!item.visible) return false
                const p = card.mapToItem(item, point.x, point.y)
                return p.x >= 0 && p.y >= 0 && p.x <= item.width && p.y <= item.height
            }
            return inside(reactionsRow) || inside(voiceLoader)
        }
        // Two taps in a row make a double tap; the pair is counted here, from the taps' wall-clock
        // times, so that a tap that starts on a control never pairs up with another.
        TapHandler {
            id: taps
            acceptedButtons: Qt.LeftButton
            property real lastTapAt: 0
            property point lastTapPoint: Qt.point(0, 0)
            onTapped: function (eventPoint) {
                const p = eventPoint.pressPosition
                const now = Date.now()
                if (card.startsOnControls(p)) {
                    lastTapAt = 0
                    return
                }
                const near = Math.abs(p.x - lastTapPoint.x) <= 24 && Math.abs(p.y - lastTapPoint.y) <= 24
                if (lastTapAt > 0 && now - lastTapAt <= Qt.styleHints.mouseDoubleClickInterval && near) {
                    lastTapAt = 0
                    bubble.sendQuickLike()
                } else {
                    lastTapAt = now
                    lastTapPoint = Qt.point(p.x, p.y)
                }
            }
            onLongPressed: if (bubble.canInteract) bubble.openMenu()
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: if (bubble.canInteract) bubble.openMenu()
        }
    }

    // Swipe to reply: the bubble follows the finger to the left (ever more slowly); let go past
    // 72 pixels to quote the message.
    DragHandler {
        id: swipe
        objectName: "reply-swipe-" + bubble.messageId
        target: null
        enabled: bubble.canReply
        yAxis.enabled: false
        acceptedButtons: Qt.LeftButton
        property real lastX: 0
        property bool cancelled: false
        onActiveChanged: {
            if (active) {
                swipeReturn.stop()
                lastX = 0
                cancelled = false
                bubble.swiping = true
            } else {
                bubble.finishSwipe(cancelled)
            }
        }
        onTranslationChanged: {
            if (!active) return
            const dx = translation.x - lastX
            lastX = translation.x
            bubble.swipeOffset = Math.max(-200, Math.min(0, bubble.swipeOffset + dx))
        }
        onCanceled: cancelled = true
    }
    function finishSwipe(cancelled) {
        swiping = false
        const reply = !cancelled && canReply && swipeOffset <= -72
        swipeReturn.stop()
        swipeReturn.from = swipeOffset
        swipeReturn.start()
        if (reply) replyRequested()
    }

    ToolButton {
        id: copyButton
        objectName: "copy-message-" + bubble.messageId
        anchors.top: card.bottom
        anchors.topMargin: 2
        anchors.right: card.right
        visible: !bubble.isVoice
        implicitHeight: 28
        ToolTip.visible: hovered
        ToolTip.text: bubble.copied ? Ui.tr("已复制", "Copied") : Ui.tr("复制消息", "Copy message")
        Accessible.name: bubble.copied ? Ui.tr("已复制", "Copied") : Ui.tr("复制消息", "Copy message")
        contentItem: Row {
            spacing: 4
            Item {
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                Icon {
                    name: "copy"
                    size: 16
                    color: Ui.secondaryText
                    opacity: bubble.copied ? 0 : 1
                    Behavior on opacity { enabled: !Ui.reducedMotion; NumberAnimation { duration: 150 } }
                }
                Icon {
                    name: "check"
                    size: 16
                    color: Ui.secondaryText
                    opacity: bubble.copied ? 1 : 0
                    Behavior on opacity { enabled: !Ui.reducedMotion; NumberAnimation { duration: 150 } }
                }
            }
            Text {
                visible: bubble.copied
                text: Ui.tr("已复制", "Copied")
                font.pixelSize: Ui.smallFont - 1
                color: Ui.secondaryText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        onClicked: bubble.copy()
    }
    // Puts the text on the clipboard; `copyText` is replaceable (tests).
    property var copyText: function (text) { return AppActions.copyText(text) }
    function copy() {
        if (!copyText(bubble.text)) {
            Ui.showNotice(Ui.tr("复制失败，请重试", "Could not copy. Try again."))
            return
        }
        copyTimer.restart()
        copied = true
        Ui.showNotice(Ui.tr("消息已复制", "Message copied"), 2000)
    }
    Timer { id: copyTimer; interval: 2000; onTriggered: bubble.copied = false }

    // The reaction and reply menu, made when it is first opened: most bubbles never open it, and a
    // menu with its items is the costliest part of a bubble to make.
    property Menu menu: null
    function openMenu() {
        if (!menu) menu = menuComponent.createObject(bubble)
        menu.popup()
    }
    Component {
        id: menuComponent
        Menu {
            id: messageMenu
            objectName: "message-menu-" + bubble.messageId
            Material.background: Ui.menuBackground
            width: Math.max(implicitWidth, quickReactions.implicitWidth + leftPadding + rightPadding)
            // The keyboard starts on the first quick reaction (no focus ring until a key moves it).
            onOpened: quickReactions.button(0).forceActiveFocus()
            // The quick reactions side by side, each drawn large enough to tell apart. Like a
            // toolbar: Left and Right move along the row (stopping at its ends), Enter or Space
            // choose, Escape closes the menu.
            Row {
                id: quickReactions
                objectName: "quick-reactions-" + bubble.messageId
                leftPadding: 6
                rightPadding: 6
                function button(index) { return quickButtons.itemAt(index) }
                Repeater {
                    id: quickButtons
                    model: ["❤️", "👍", "😂", "😮", "😢", "🎉"]
                    delegate: ToolButton {
                        id: quick
                        required property string modelData
                        required property int index
                        objectName: "quick-reaction-" + bubble.messageId + "-" + index
                        implicitWidth: 44
                        implicitHeight: 48
                        Accessible.name: EmojiArtwork.name(modelData, Ui.english)
                        contentItem: Item {
                            EmojiGlyph {
                                anchors.centerIn: parent
                                emoji: quick.modelData
                                size: 26
                                Accessible.ignored: true
                            }
                        }
                        Keys.onLeftPressed: quickReactions.button(Math.max(0, index - 1)).forceActiveFocus(Qt.TabFocusReason)
                        Keys.onRightPressed: quickReactions.button(Math.min(quickButtons.count - 1, index + 1)).forceActiveFocus(Qt.TabFocusReason)
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        onClicked: {
                            messageMenu.close()
                            bubble.react(modelData)
                        }
                    }
                }
            }
            MenuItem {
                objectName: "more-reactions-" + bubble.messageId
                text: Ui.tr("更多表情…", "More emoji…")
                onTriggered: bubble.pickReaction()
                Keys.onUpPressed: quickReactions.button(0).forceActiveFocus(Qt.TabFocusReason)
            }
            MenuSeparator { visible: bubble.canReply }
            MenuItem {
                objectName: "reply-" + bubble.messageId
                visible: bubble.canReply
                height: visible ? implicitHeight : 0
                text: Ui.tr("引用消息", "Reply to message")
                onTriggered: bubble.replyRequested()
            }
        }
    }
}
