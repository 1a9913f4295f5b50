import QtQuick
import QtTest
import Hushwren

// The message bubble on its own (Chinese texts, no chat behind it): swipe to reply, reaction chips
// and their bursts, the double-tap heart, reduced motion, the reply preview, the delivery label,
// the voice bubble's label and copying.
Item {
    id: root
    width: 800
    height: 600

    // The chat as the bubble sees it: every reaction toggles the user's own one, a little later,
    // and the result resolves after that, as the real chat does.
    QtObject {
        id: fakeChat
        property var bubble: null
        property var reacted: []
        property int quickLikes: 0
        property bool fail: false

        function later(fn) {
            const t = Qt.createQmlObject("import QtQuick; Timer { interval: 5; running: true }", root)
            t.triggered.connect(function () { fn(); t.destroy() })
        }
        function toggle(emoji) {
            const now = []
            let found = false
            for (const r of bubble.reactions) {
                if (r.emoji !== emoji) { now.push(r); continue }
                found = true
                if (r.mine) { if (r.count > 1) now.push({ emoji: r.emoji, count: r.count - 1, mine: false }) }
                else now.push({ emoji: r.emoji, count: r.count + 1, mine: true })
            }
            if (!found) now.push({ emoji: emoji, count: 1, mine: true })
            bubble.reactions = now
        }
        function react(emoji) {
            reacted = reacted.concat([emoji])
            const chat = this
            return { then: function (fn) {
                chat.later(function () {
                    if (!chat.fail && chat.bubble) chat.toggle(emoji)
                    fn(chat.fail ? { ok: false, error: "发送失败" } : { ok: true })
                })
            } }
        }
        function quickLike() {
            quickLikes += 1
            const chat = this
            return { then: function (fn) { chat.later(function () { fn({ ok: true }) }) } }
        }
    }

    Component {
        id: bubbleComponent
        MessageBubble {
            x: 20
            y: 20
            maxWidth: 420
            messageId: "m1"
            sender: "蓝鲸 42"
            text: "今天晚上一起吃饭吗？"
            createdAt: 0
            state: "stored"
            canInteract: true
            reactions: []
            reactAction: function (emoji) { return fakeChat.react(emoji) }
            quickLikeAction: function () { return fakeChat.quickLike() }
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }

    // Bubbles in a list that recycles them, as the chat page's list does.
    Component {
        id: listComponent
        ListView {
            width: 400
            height: 300
            reuseItems: true
            cacheBuffer: 0
            property int made: 0
            model: ListModel {}
            delegate: MessageBubble {
                required property var model
                maxWidth: 380
                messageId: model.messageId
                sender: "蓝鲸 42"
                text: model.text
                state: "stored"
                canInteract: true
                reactions: model.mine ? [{ emoji: "👍", count: 1, mine: true }] : []
                reactAction: function (emoji) { return fakeChat.react(emoji) }
                quickLikeAction: function () { return fakeChat.quickLike() }
                Component.onCompleted: ++ListView.view.made
            }
        }
    }
    SignalSpy {
        id: notices
        target: Ui
        signalName: "notice"
    }

    TestCase {
        name: "MessageBubble"
        when: windowShown

        function make(properties) {
            const bubble = createTemporaryObject(bubbleComponent, root, properties || {})
            fakeChat.bubble = bubble
            fakeChat.reacted = []
            fakeChat.quickLikes = 0
            fakeChat.fail = false
            waitForRendering(bubble)
            return bubble
        }
        function spy(target, signalName) {
            return createTemporaryObject(spyComponent, root, { target: target, signalName: signalName })
        }
        function cleanup() {
            Ui.reducedMotion = false
            Ui.mix = 0
        }

        function test_swipe_data() {
            return [
                { tag: "released at -71 does nothing", dx: -71, replies: 0, reduced: false },
                { tag: "released at -72 quotes", dx: -72, replies: 1, reduced: false },
                { tag: "far past the end still quotes", dx: -320, replies: 1, reduced: false },
                { tag: "with reduced motion -72 quotes", dx: -72, replies: 1, reduced: true },
                { tag: "with reduced motion -71 does nothing", dx: -71, replies: 0, reduced: true },
                { tag: "to the right does nothing", dx: 90, replies: 0, reduced: false },
            ]
        }
        function test_swipe(data) {
            Ui.reducedMotion = data.reduced
            const bubble = make()
            const replies = spy(bubble, "replyRequested")
            const card = findChild(bubble, "bubble-m1")
            mouseDrag(bubble, 180, 30, data.dx, 0, Qt.LeftButton, Qt.NoModifier, 20)
            compare(replies.count, data.replies)
            compare(fakeChat.quickLikes, 0)
            tryCompare(bubble, "swipeOffset", 0)
            compare(card.x, 0)
        }

        function test_swipe_is_slowed_and_clamped() {
            const bubble = make()
            const card = findChild(bubble, "bubble-m1")
            mousePress(bubble, 300, 30)
            for (let x = 295; x >= 0; x -= 5) mouseMove(bubble, x, 30)
            compare(bubble.swipeOffset, -200)
            compare(card.x, -200 / (200 / 140 + 1))
            // It can no longer reply: back at once, and letting go quotes nothing.
            const replies = spy(bubble, "replyRequested")
            bubble.canInteract = false
            compare(bubble.swipeOffset, 0)
            mouseRelease(bubble, 0, 30)
            compare(replies.count, 0)
        }

        function test_without_interaction_there_is_no_swipe() {
            const bubble = make({ canInteract: false })
            const replies = spy(bubble, "replyRequested")
            mouseDrag(bubble, 180, 30, -120, 0, Qt.LeftButton, Qt.NoModifier, 20)
            compare(replies.count, 0)
            compare(bubble.swipeOffset, 0)
        }

        // The menu is made when first opened, for that bubble: its reactions react, its reply quotes.
        function test_right_click_menu_reacts_and_quotes() {
            const bubble = make()
            const replies = spy(bubble, "replyRequested")
            const text = findChild(bubble, "message-text-m1")
            mouseClick(text, 10, 5, Qt.RightButton)
            tryVerify(function () { return bubble.menu !== null && bubble.menu.opened })
            compare(bubble.menu.objectName, "message-menu-m1")
            const quick = bubble.menu.itemAt(0)
            compare(quick.objectName, "quick-reactions-m1")
            quick.button(1).clicked()
            tryCompare(fakeChat, "reacted", ["👍"])
            verify(!bubble.menu.opened)
            bubble.openMenu()
            tryVerify(function () { return bubble.menu.opened })
            const reply = bubble.menu.itemAt(bubble.menu.count - 1)
            compare(reply.objectName, "reply-m1")
            verify(reply.visible)
            reply.triggered()
            compare(replies.count, 1)
        }

        // The quick reactions are a toolbar: the keyboard starts on the first, Left and Right move
        // along the row without wrapping, Enter or Space choose, Escape closes the menu.
        function test_menu_keys_data() {
            return [
                { tag: "Right moves along the row", keys: [Qt.Key_Right, Qt.Key_Right], focus: 2, reacted: [] },
                { tag: "Left stops at the first", keys: [Qt.Key_Right, Qt.Key_Left, Qt.Key_Left], focus: 0, reacted: [] },
                { tag: "Right stops at the last", keys: [Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right, Qt.Key_Right], focus: 5, reacted: [] },
                { tag: "Down leaves the row, Up comes back", keys: [Qt.Key_Right, Qt.Key_Down, Qt.Key_Up], focus: 0, reacted: [] },
                { tag: "Enter chooses", keys: [Qt.Key_Right, Qt.Key_Return], focus: -1, reacted: ["👍"] },
                { tag: "Space chooses", keys: [Qt.Key_Left, Qt.Key_Space], focus: -1, reacted: ["❤️"] },
                { tag: "Escape closes", keys: [Qt.Key_Right, Qt.Key_Escape], focus: -1, reacted: [] },
            ]
        }
        function test_menu_keys(data) {
            const bubble = make()
            bubble.openMenu()
            tryVerify(function () { return bubble.menu.opened })
            const row = bubble.menu.itemAt(0)
            tryVerify(function () { return row.button(0).activeFocus })
            for (const key of data.keys) keyClick(key)
            if (data.focus >= 0) {
                verify(bubble.menu.opened)
                verify(row.button(data.focus).activeFocus)
                verify(row.button(data.focus).visualFocus)
            } else {
                tryVerify(function () { return !bubble.menu.opened })
            }
            tryCompare(fakeChat, "reacted", data.reacted)
            bubble.menu.close()
        }

        function test_without_interaction_there_is_no_menu() {
            const bubble = make({ canInteract: false })
            mouseClick(findChild(bubble, "message-text-m1"), 10, 5, Qt.RightButton)
            wait(50)
            compare(bubble.menu, null)
        }

        function test_chip_tap_data() {
            return [
                { tag: "own reaction is removed without a burst", emoji: "👍", burst: false, count: 1, reduced: false },
                { tag: "another member's emoji is added with a burst", emoji: "😂", burst: true, count: 3, reduced: false },
                { tag: "with reduced motion nothing bursts", emoji: "😂", burst: false, count: 3, reduced: true },
            ]
        }
        function test_chip_tap(data) {
            Ui.reducedMotion = data.reduced
            const bubble = make({ reactions: [{ emoji: "👍", count: 2, mine: true }, { emoji: "😂", count: 2, mine: false }] })
            const chip = findChild(bubble, "reaction-m1-" + data.emoji)
            verify(chip)
            const centre = chip.mapToItem(findChild(bubble, "bubble-m1"), chip.width / 2, chip.height / 2)
            mouseClick(chip)
            compare(fakeChat.reacted, [data.emoji])
            tryVerify(function () { return bubble.reactions.find(r => r.emoji === data.emoji).count === data.count })
            if (data.burst) {
                tryCompare(bubble, "burstEmoji", data.emoji)
                fuzzyCompare(bubble.burstOrigin.x, centre.x, 0.5)
                fuzzyCompare(bubble.burstOrigin.y, centre.y, 0.5)
                const burst = findChild(bubble, "reaction-burst-m1")
                tryVerify(function () { return burst.drawing })
                tryVerify(function () { return findChild(bubble, "reaction-m1-" + data.emoji).scale !== 1 })
                tryCompare(bubble, "burstEmoji", "", 2000)
                compare(findChild(bubble, "reaction-m1-" + data.emoji).scale, 1)
            } else {
                wait(200)
                compare(bubble.burstEmoji, "")
                compare(bubble.reactionMotion, 1)
            }
        }

        function test_other_members_reactions_burst_for_the_last_grown_chip() {
            const bubble = make({ reactions: [{ emoji: "👍", count: 1, mine: false }, { emoji: "😂", count: 1, mine: false }] })
            bubble.reactions = [{ emoji: "👍", count: 2, mine: false }, { emoji: "😂", count: 2, mine: false }, { emoji: "🎉", count: 1, mine: false }]
            bubble.reactions = [{ emoji: "👍", count: 3, mine: false }, { emoji: "😂", count: 1, mine: false }, { emoji: "🎉", count: 1, mine: false }]
            tryCompare(bubble, "burstEmoji", "👍")
            // Another message in the same bubble stops it.
            bubble.messageId = "m2"
            compare(bubble.burstEmoji, "")
            compare(bubble.reactionMotion, 1)
        }

        function test_double_tap_on_a_chip_toggles_it_twice_and_sends_no_heart() {
            const bubble = make({ reactions: [{ emoji: "😂", count: 1, mine: false }] })
            doubleTap(findChild(bubble, "reaction-m1-😂"))
            tryCompare(fakeChat.reacted, "length", 2)
            compare(fakeChat.reacted, ["😂", "😂"])
            wait(100)
            compare(fakeChat.quickLikes, 0)
        }

        function doubleTap(item) {
            mouseClick(item)
            mouseClick(item)
        }

        function test_double_tap_on_the_text_sends_a_heart() {
            const bubble = make()
            doubleTap(findChild(bubble, "message-text-m1"))
            compare(fakeChat.quickLikes, 1)
            tryCompare(bubble, "burstEmoji", "\u2665\uFE0F")
            compare(fakeChat.reacted, [])
        }

        function test_double_tap_on_the_voice_button_is_no_heart() {
            const bubble = make({ isVoice: true, text: "", voiceDurationMs: 1200 })
            doubleTap(findChild(bubble, "voice-play-m1"))
            wait(100)
            compare(fakeChat.quickLikes, 0)
        }

        function test_a_failed_reaction_shows_the_error_and_bursts_nothing() {
            const bubble = make({ reactions: [{ emoji: "😂", count: 1, mine: false }] })
            notices.clear()
            fakeChat.fail = true
            mouseClick(findChild(bubble, "reaction-m1-😂"))
            tryCompare(notices, "count", 1)
            wait(100)
            compare(bubble.burstEmoji, "")
        }

        function test_a_bubble_removed_while_its_reaction_is_pending_stays_quiet() {
            failOnWarning(/./)
            const bubble = make({ reactions: [{ emoji: "😂", count: 1, mine: false }] })
            mouseClick(findChild(bubble, "reaction-m1-😂"))
            bubble.reactions = [{ emoji: "😂", count: 2, mine: true }]  // queues the burst
            bubble.destroy()
            wait(150)  // the chat answers and a frame passes
            compare(fakeChat.reacted, ["😂"])
        }

        function test_reduced_motion_stops_a_running_burst() {
            const bubble = make({ reactions: [{ emoji: "😂", count: 1, mine: false }] })
            bubble.reactions = [{ emoji: "😂", count: 2, mine: false }]
            tryCompare(bubble, "burstEmoji", "😂")
            Ui.reducedMotion = true
            compare(bubble.burstEmoji, "")
            compare(bubble.reactionMotion, 1)
        }

        function test_chip_accessible_name() {
            const bubble = make({ reactions: [{ emoji: "😂", count: 1, mine: false }, { emoji: "👍", count: 3, mine: true }] })
            const laugh = findChild(bubble, "reaction-m1-😂")
            compare(laugh.Accessible.name, EmojiArtwork.name("😂", false) + "，1 人回应")
            verify(EmojiArtwork.name("😂", false) !== "😂")
            compare(laugh.Accessible.role, Accessible.Button)
            bubble.canInteract = false
            compare(laugh.Accessible.role, Accessible.StaticText)
        }

        // The dark brown count stays readable on both palettes, on the user's own chip and on
        // another member's lighter one (at least 4.5:1 against the chip behind it).
        function test_chip_count_contrast_data() {
            return [
                { tag: "warm, own", mix: 0, mine: true }, { tag: "warm, another member's", mix: 0, mine: false },
                { tag: "black, own", mix: 1, mine: true }, { tag: "black, another member's", mix: 1, mine: false },
            ]
        }
        function test_chip_count_contrast(data) {
            Ui.mix = data.mix
            const bubble = make({ reactions: [{ emoji: "😂", count: 2, mine: data.mine }] })
            const chip = findChild(bubble, "reaction-m1-😂")
            waitForRendering(chip)
            const luminance = function (c) {
                const linear = function (v) { return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
                return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b)
            }
            // The window as drawn (the chip over its card), just inside the chip's left end.
            const at = chip.mapToItem(root, 3, chip.height / 2)
            const behind = luminance(grabImage(root).pixel(at.x, at.y))
            const count = luminance(Qt.color("#3B1908"))
            verify((behind + 0.05) / (count + 0.05) >= 4.5, "contrast " + ((behind + 0.05) / (count + 0.05)).toFixed(2))
        }

        function test_voice_seconds_data() {
            return [
                { tag: "2345 ms", ms: 2345, label: "变声语音 · 2.3 秒" },
                { tag: "1000 ms", ms: 1000, label: "变声语音 · 1.0 秒" },
                { tag: "30000 ms", ms: 30000, label: "变声语音 · 30.0 秒" },
            ]
        }
        function test_voice_seconds(data) {
            const bubble = make({ isVoice: true, text: "", voiceDurationMs: data.ms })
            compare(findChild(bubble, "voice-play-m1").text, data.label)
            verify(!findChild(bubble, "copy-message-m1").visible)
        }

        function test_voice_without_a_chat_offers_to_retry() {
            const bubble = make({ isVoice: true, text: "", voiceDurationMs: 1000 })
            mouseClick(findChild(bubble, "voice-play-m1"))
            tryVerify(function () { return findChild(bubble, "voice-error-m1").visible })
            compare(findChild(bubble, "voice-error-m1").text, "暂时无法播放，点击重试")
            verify(findChild(bubble, "voice-play-m1").enabled)
        }

        function test_reply_to_an_absent_message_is_not_tappable() {
            const bubble = make({ replyTo: "gone", replyFound: false })
            const preview = findChild(bubble, "message-reply-m1")
            verify(preview.visible)
            const opens = spy(bubble, "openReply")
            verify(!preview.tappable)
            compare(preview.Accessible.role, Accessible.StaticText)
            mouseClick(preview)
            compare(opens.count, 0)
            compare(headline(preview), "引用消息未在本机保存")
        }
        function headline(preview) {
            const stack = [preview]
            while (stack.length > 0) {
                const item = stack.shift()
                if (item.text !== undefined && String(item.text) !== "" && item.font !== undefined) return item.text
                for (let i = 0; i < item.children.length; ++i) stack.push(item.children[i])
            }
            return ""
        }

        function test_reply_to_a_stored_message_opens_it() {
            const bubble = make({ replyTo: "m0", replyFound: true, replySender: "海豚 7", replyText: "好呀" })
            const opens = spy(bubble, "openReply")
            const preview = findChild(bubble, "message-reply-m1")
            compare(headline(preview), "海豚 7")
            mouseClick(preview)
            compare(opens.count, 1)
        }

        // A first line wider than the preview's usual width (the English "Original message is not
        // on this device" is one) widens the preview and the bubble, up to the bubble's maximum.
        function test_the_quotes_first_line_shows_whole() {
            const bubble = make({ replyTo: "m0", replyFound: true, replyText: "好呀",
                                  replySender: "一个非常非常长的临时身份名称，用来检查引用的第一行" })
            const line = findChild(findChild(bubble, "message-reply-m1"), "reply-first-line")
            tryVerify(function () { return line.width > 0 })
            verify(!line.truncated, "the first line is cut at " + line.width + " of " + line.implicitWidth)
        }

        function test_delivery_label_data() {
            return [
                { tag: "read while pending", state: "pending", read: true, label: "已读取" },
                { tag: "read while retired", state: "retired", read: true, label: "已读取" },
                { tag: "read while failed", state: "failed", read: true, label: "已读取" },
                { tag: "pending", state: "pending", read: false, label: "等待发送" },
                { tag: "retired", state: "retired", read: false, label: "旧密钥待发 · 未自动重发" },
                { tag: "stored", state: "stored", read: false, label: "已发送" },
                { tag: "p2p", state: "p2p", read: false, label: "已发送" },
                { tag: "anything else", state: "sending", read: false, label: "待确认" },
            ]
        }
        function test_delivery_label(data) {
            const bubble = make({ state: data.state, readByOthers: data.read })
            compare(findChild(bubble, "message-delivery-m1").text, data.label)
        }

        function test_reactions_and_metadata_layout_data() {
            return [
                { tag: "side by side", maxWidth: 420, scale: 1, state: "stored", stacked: false },
                { tag: "narrow bubble", maxWidth: 274, scale: 1, state: "stored", stacked: true },
                { tag: "large text", maxWidth: 420, scale: 1.31, state: "stored", stacked: true },
                { tag: "retired message", maxWidth: 420, scale: 1, state: "retired", stacked: true },
            ]
        }
        function test_reactions_and_metadata_layout(data) {
            const bubble = make({ maxWidth: data.maxWidth, textScale: data.scale, state: data.state,
                                  reactions: [{ emoji: "😂", count: 1, mine: false }] })
            const row = findChild(bubble, "reactions-m1")
            const meta = findChild(bubble, "message-metadata-m1")
            waitForRendering(bubble)
            compare(bubble.stacked, data.stacked)
            compare(meta.y >= row.y + row.height, data.stacked)
        }

        // A text narrower than the bubble's maximum is one line, whatever fraction of a pixel its
        // width ends in (a line given less wraps its last word and justifies the rest).
        function test_short_text_is_one_line_data() {
            return [
                { tag: "mixed", text: "七点半，北门集合 🚌 7:30 at the north gate." },
                { tag: "latin", text: "Don't forget sunscreen, it'll be bright all day." },
                { tag: "longer", text: "Should we book the cable car down, or walk the whole way?" },
                { tag: "emoji at the end", text: "周末去爬山吗？Anyone up for a hike this weekend? 🥾" },
            ]
        }
        function test_short_text_is_one_line(data) {
            const bubble = make({ maxWidth: 720, text: data.text })
            const text = findChild(bubble, "message-text-m1")
            verify(text.implicitWidth < 720 - 28)
            compare(text.lineCount, 1)
        }

        // A bubble the list takes back and gives to another message keeps nothing of the old one:
        // not its copy mark, swipe, running like or pending callbacks, and no burst for reactions
        // it never had; while the list keeps it aside it is hidden.
        function test_a_recycled_bubble_shows_only_its_new_message() {
            const list = createTemporaryObject(listComponent, root)
            for (let i = 0; i < 60; ++i) list.model.append({ messageId: "r" + i, text: "消息 " + i, mine: i % 2 === 0 })
            waitForRendering(list)
            const first = list.itemAtIndex(1)  // not the current item, which the list keeps
            first.copied = true
            first.swipeOffset = -50
            first.quickLikeRunning = true
            const life = first.life
            // Scrolled as the user does, a screen at a time.
            while (!list.atYEnd) {
                list.contentY = Math.min(list.contentY + list.height, list.contentHeight - list.height + list.originY)
                waitForRendering(list)
            }
            // Taken back (and maybe given to another message already).
            verify(!life.alive)
            verify(first.life.alive)
            compare(first.copied, false)
            compare(first.swipeOffset, 0)
            compare(first.quickLikeRunning, false)
            let reused = false
            for (let i = 0; i < list.count; ++i) {
                const item = list.itemAtIndex(i)
                if (!item) continue
                reused = reused || item === first
                compare(item.messageId, "r" + i)
                compare(findChild(item, "message-text-r" + i).text, "消息 " + i)
                verify(item.visible)
                compare(item.copied, false)
                compare(item.swipeOffset, 0)
                compare(item.quickLikeRunning, false)
                compare(item.burstEmoji, "")
                verify(item.life.alive)
            }
            verify(list.made < 30)
            verify(reused || !first.visible)
            let kept = 0
            const children = list.contentItem.children
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (child.messageId === undefined || !child.pooled) continue
                ++kept
                verify(!child.visible)
            }
            verify(kept > 0)
        }

        function test_copy_data() {
            return [
                { tag: "copied", works: true, notice: "消息已复制", copied: true },
                { tag: "no clipboard", works: false, notice: "复制失败，请重试", copied: false },
            ]
        }
        function test_copy(data) {
            const bubble = make()
            let copiedText = ""
            bubble.copyText = function (text) { copiedText = text; return data.works }
            notices.clear()
            mouseClick(findChild(bubble, "copy-message-m1"))
            compare(copiedText, "今天晚上一起吃饭吗？")
            compare(notices.count, 1)
            compare(notices.signalArguments[0][0], data.notice)
            compare(bubble.copied, data.copied)
        }
    }
}
