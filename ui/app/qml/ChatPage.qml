import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Hushwren

// The open chat space: header with the members and online count, what keeps the user from
// sending, the peer-to-peer connection line, the messages (following the newest one while the
// user is at the bottom, jumping to quoted messages, reporting what the user has seen), and the
// composer with replies, emoji and voice. The owner's and member's group actions (invites, key
// update and grants, leaving) sit in the header.
Page {
    id: page
    objectName: "chat-page"
    property ControllerView view: AppScope.app ? AppScope.app.view : null
    property string storageId: ""
    readonly property int maxLength: 1000

    property bool sending: false
    property bool leaving: false
    property string replyTarget: ""
    property string highlighted: ""
    property bool followLatest: true
    property var life: ({ alive: true })
    // Jumping to a quoted message: the message the list is moving to (the jump runs while set), and
    // the scroll generation, which every cancellation increments so that a running jump and its
    // highlight go stale (a manual scroll, a send, another chat, the page hidden or closed).
    property string locating: ""
    property int scrollGeneration: 0

    ChatView {
        id: chat
        source: page.view
        onChanged: {
            if (chat.storageId !== page.shownChat) {
                page.cancelMessageLocation(true)
                page.shownChat = chat.storageId
                page.followLatest = true
                page.replyTarget = ""
            }
            visibilityCheck.schedule()
        }
    }
    property string shownChat: chat.storageId

    readonly property bool chatVisible: StackView.status === StackView.Active && Ui.foreground && chat.open
    onChatVisibleChanged: {
        if (!chatVisible) cancelMessageLocation(true)
        visibilityCheck.schedule()
    }
    Component.onCompleted: {
        visibilityCheck.schedule()
        // A long chat comes with its newest messages first: once they are drawn, the rest loads.
        if (!chat.complete) {
            Qt.callLater(function () {
                if (page.life.alive) Ui.afterFrame(page, function () { if (page.life.alive) chat.drawn() })
            })
        }
    }
    Component.onDestruction: {
        life.alive = false
        ++scrollGeneration
        scrollMotion.done = null
        highlightTimer.stop()
        chat.setVisible(false)
    }

    background: Rectangle { color: Ui.surface }

    // ---- Header ----
    header: ToolBar {
        implicitHeight: 88
        background: Rectangle { color: Ui.surface }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 12
            spacing: 8
            ToolButton {
                objectName: "back"
                Accessible.name: Ui.tr("返回", "Back")
                contentItem: Icon { name: "back"; color: Ui.textColor }
                onClicked: Ui.goBack(page)
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                Text {
                    objectName: "chat-group-name"
                    Layout.fillWidth: true
                    text: chat.groupName
                    elide: Text.ElideRight
                    font.pixelSize: Ui.titleFont + 1
                    font.bold: true
                    color: Ui.textColor
                }
                Text {
                    objectName: "chat-current-id"
                    Layout.fillWidth: true
                    text: chat.currentId
                    elide: Text.ElideRight
                    font.pixelSize: Ui.smallFont
                    color: Ui.accent
                }
                Text {
                    objectName: "chat-online-count"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    font.pixelSize: Ui.smallFont
                    color: Ui.secondaryText
                    text: chat.left ? Ui.tr("已退出", "Left")
                          : Ui.english
                            ? chat.memberCount + " " + (chat.memberCount === 1 ? "member" : "members") + " · "
                              + (chat.onlineCount < 0 ? "—" : chat.onlineCount) + " online"
                            : chat.memberCount + " 位成员 · " + (chat.onlineCount < 0 ? "在线 —" : chat.onlineCount + " 人在线")
                }
            }
            FilledButton {
                objectName: "invite-friends"
                visible: chat.owner && !chat.left
                enabled: chat.canSend
                iconName: "add"
                text: Ui.tr("邀请朋友", "Invite friends")
                onClicked: page.invite()
            }
            ToolButton {
                objectName: "chat-menu"
                visible: !chat.left
                Accessible.name: Ui.tr("更多", "More")
                contentItem: Text { text: "⋮"; font.pixelSize: 22; color: Ui.textColor; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                onClicked: chatMenu.open()
                Menu {
                    id: chatMenu
                    // Under the button, right-aligned with it (also when opened from the keyboard),
                    // as wide as its longest item.
                    x: parent.width - width
                    y: parent.height
                    width: Ui.menuWidth(chatMenu)
                    Material.background: Ui.menuBackground
                    MenuItem {
                        objectName: "menu-invites"
                        visible: chat.owner
                        height: visible ? implicitHeight : 0
                        text: Ui.tr("管理邀请", "Manage invites")
                        onTriggered: page.manageInvites()
                    }
                    MenuItem {
                        objectName: "menu-rekey"
                        visible: chat.owner && chat.participationAllowed
                        height: visible ? implicitHeight : 0
                        text: Ui.tr("更新本群密钥", "Update group key")
                        onTriggered: rekeyDialog.open()
                    }
                    MenuItem {
                        objectName: "menu-grant"
                        visible: chat.owner && chat.participationAllowed
                        height: visible ? implicitHeight : 0
                        text: Ui.tr("为已升级成员补发密钥", "Grant keys to updated members")
                        onTriggered: chat.grantKeys().then(function (r) { if (!r.ok) Ui.showError(r.error) })
                    }
                    MenuItem {
                        objectName: "menu-leave"
                        enabled: !page.leaving && !chat.leavingAny
                        text: Ui.tr("退出群聊", "Leave group")
                        contentItem: Text { text: parent.text; color: parent.enabled ? Ui.error : Ui.secondaryText; font.pixelSize: Ui.bodyFont; verticalAlignment: Text.AlignVCenter }
                        onTriggered: page.leaveGroup()
                    }
                }
            }
        }
    }

    // ---- Operations ----

    function scrollToLatest() {
        if (list.count > 0) list.positionViewAtEnd()
    }

    function send() {
        const body = composer.text
        if (body.trim() === "" || sending || !chat.open || !chat.canSend) return
        const chatId = chat.storageId
        const reply = replyTarget
        cancelMessageLocation(true)
        followLatest = true
        sending = true
        const life = page.life
        chat.send(body, reply).then(function (result) {
            if (!life.alive) return
            page.sending = false
            if (!result.ok) { Ui.showError(result.error); return }
            if (chat.storageId !== chatId) return
            if (composer.text === body) composer.text = ""
            if (page.replyTarget === reply) page.replyTarget = ""
            Qt.callLater(page.scrollToLatest)
        })
    }

    function quote(messageId) {
        if (!chat.canSend || chat.messages.indexOf(messageId) < 0) return
        replyTarget = messageId
        composer.forceActiveFocus()
    }

    // ---- Jumping to a quoted message ----

    function openReply(messageId) { locateMessage(messageId, chat.storageId) }

    // Stops a running jump (and the list's animation; with `stopScroll` a flick as well) and clears
    // the highlight: whatever still runs of the jump finds its generation stale.
    function cancelMessageLocation(stopScroll) {
        ++scrollGeneration
        // The jump's own animation stops in either case: a hand on the list takes over from it.
        if (scrollMotion.running) scrollMotion.stop()
        if (stopScroll) list.cancelFlick()
        locating = ""
        highlighted = ""
        highlightTimer.stop()
    }

    // The user scrolls the list by hand (drag, flick, wheel or the scroll bar).
    function userScrollStarted() {
        cancelMessageLocation(false)
        followLatest = false
    }

    // Bubbles are built only near the viewport, so a message far away is found in passes: estimate
    // its offset from the laid-out bubbles (MessageLocator), move there, measure again after the
    // frame; once it is built, bring it to 35 % of the viewport and highlight it for 1.4 s.
    function locateMessage(messageId, storageId) {
        if (!page.chatVisible || chat.storageId !== storageId || chat.messages.indexOf(messageId) < 0 || list.count === 0) return
        cancelMessageLocation(true)
        // Messages that just arrived (the rest of a chat before its newest ones) are laid out first.
        list.forceLayout()
        const generation = page.scrollGeneration
        page.locating = messageId
        page.followLatest = false
        const life = page.life
        const current = function () {
            return life.alive && generation === page.scrollGeneration && page.chatVisible
                && chat.storageId === storageId && chat.messages.indexOf(messageId) >= 0
        }
        const finish = function () { if (life.alive && generation === page.scrollGeneration) page.locating = "" }
        let lower = null
        let upper = null
        let passes = 0
        const pass = function () {
            if (passes >= 24 || !current()) { finish(); return }
            ++passes
            const index = chat.messages.indexOf(messageId)
            const range = page.scrollRange()
            const item = list.itemAtIndex(index)
            if (item) {
                const resting = locator.restingOffset(item.y - list.contentY, item.height, list.contentY, list.height, range.min, range.max)
                page.moveList(resting, 320, function () {
                    if (current()) {
                        page.highlighted = messageId
                        highlightTimer.generation = generation
                        highlightTimer.restart()
                    }
                    finish()
                })
                return
            }
            const next = locator.step(page.laidOutBubbles(), index, list.contentY, list.height, range.min, range.max, lower, upper)
            if (next.stop) { finish(); return }
            lower = next.lower
            upper = next.upper
            page.moveList(next.offset, 280, function () { Ui.afterFrame(page, pass) })
        }
        pass()
    }

    // The bubbles the list has laid out: [{index, top (from the viewport's top), height}].
    function laidOutBubbles() {
        const bubbles = []
        const children = list.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            const item = children[i]
            const model = item ? item.model : undefined
            if (!model || model.index === undefined || list.itemAtIndex(model.index) !== item) continue
            bubbles.push({ index: model.index, top: item.y - list.contentY, height: item.height })
        }
        return bubbles
    }

    function scrollRange() {
        const min = list.originY - list.topMargin
        return { min: min, max: Math.max(min, list.originY + list.contentHeight + list.bottomMargin - list.height) }
    }

    // Moves the list to `offset` (ease-in-out over `duration` ms, at once with reduced motion), then
    // calls `done` (also when the move is stopped: `done` checks whether the jump is still current).
    function moveList(offset, duration, done) {
        scrollMotion.stop()
        if (Ui.reducedMotion || Math.abs(offset - list.contentY) <= 0.5) {
            list.contentY = offset
            done()
            return
        }
        scrollMotion.done = done
        scrollMotion.from = list.contentY
        scrollMotion.to = offset
        scrollMotion.duration = duration
        scrollMotion.start()
    }
    NumberAnimation {
        id: scrollMotion
        property var done: null
        target: list
        property: "contentY"
        easing.type: Easing.InOutCubic
        onRunningChanged: {
            if (running) return
            const done = scrollMotion.done
            scrollMotion.done = null
            if (done && page.life.alive) done()
        }
    }

    MessageLocator { id: locator }
    ReadTracker { id: readTracker }

    function invite() {
        const life = page.life
        chat.createInvite().then(function (result) {
            if (!life.alive) return
            if (!result.ok) { Ui.showError(result.error); return }
            inviteSheet.code = result.code
            inviteSheet.inviteId = result.inviteId
            inviteSheet.groupName = chat.groupName
            inviteSheet.open()
        })
    }

    function manageInvites() {
        const life = page.life
        chat.invitations().then(function (result) {
            if (!life.alive) return
            if (!result.ok) { Ui.showError(result.error); return }
            invitesSheet.invites = result.invites
            invitesSheet.open()
        })
    }

    function leaveGroup() {
        if (!chat.open || chat.left || chat.leavingAny || leaving) return
        leaving = true
        leaveDialog.open()
    }

    function confirmLeave() {
        const chatId = chat.storageId
        const life = page.life
        chat.leave().then(function (result) {
            if (!life.alive) return
            page.leaving = false
            if (!result.ok) { Ui.showError(result.error); return }
            if (!chat.open || chat.storageId === chatId) Ui.goBack(page)
            Ui.showNotice(result.confirmed ? Ui.tr("已退出群聊，聊天记录保留在本机历史", "You left the group. History remains on this device.")
                                           : Ui.tr("已停止本机收发，退群请求将在联网后确认", "Messaging stopped on this device. Leaving will be confirmed when online."))
        })
    }

    function formatTime(ms) {
        const d = new Date(Number(ms))
        const two = function (n) { return (n < 10 ? "0" : "") + n }
        return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + two(d.getHours()) + ":" + two(d.getMinutes())
    }

    // Read tracking: at most once per frame, the messages on screen are reported as seen.
    Timer {
        id: visibilityCheck
        interval: 16
        // Starts the timer unless it runs (a property, not start(): this runs in every frame of a
        // scroll).
        function schedule() { running = true }
        onTriggered: {
            chat.setVisible(page.chatVisible)
            if (!page.chatVisible || list.count === 0) return
            const seen = readTracker.seenIn(list.contentItem, list.contentY, list.contentY + list.height)
            if (seen.length > 0) chat.markSeen(seen)
        }
    }
    Timer {
        id: highlightTimer
        property int generation: 0
        interval: 1400
        onTriggered: if (generation === page.scrollGeneration) page.highlighted = ""
    }

    // ---- Content ----

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Why the user cannot send.
        Rectangle {
            objectName: "chat-banner"
            Layout.fillWidth: true
            visible: chat.open && !chat.canSend
            implicitHeight: bannerColumn.implicitHeight + 16
            color: Ui.accentContainer
            ColumnLayout {
                id: bannerColumn
                anchors.centerIn: parent
                width: parent.width - 32
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    color: Ui.textOnAccentContainer
                    font.pixelSize: Ui.smallFont + 1
                    text: chat.left ? Ui.tr("已退出的群 · 本机历史，只读。", "Left group · local history is read-only.")
                          : !chat.participationAllowed ? Ui.tr("本机历史 · 只读，参与验证完成前不能发送。", "Local history is read-only until participation is verified.")
                          : chat.rekeyRequired ? Ui.tr("成员已变更，正在更新群密钥，完成后可继续聊天。", "Membership changed. Chat resumes after the group key is updated.")
                          : chat.keyEpoch > 0 ? Ui.tr("当前群密钥尚未就绪，请等待群主补发后重新同步。", "The current key is not ready. Sync again after the owner grants it.")
                          : Ui.tr("本群正在等待群主更新密钥，历史保留。", "Waiting for the owner to update the group key. History is kept.")
                }
                TextAction {
                    visible: chat.owner && !chat.left && chat.participationAllowed && (chat.keyEpoch === 0 || chat.rekeyRequired)
                    text: Ui.tr("更新原群密钥", "Update group key")
                    onClicked: rekeyDialog.open()
                }
            }
        }

        // The peer-to-peer connection.
        ItemDelegate {
            objectName: "connection-strip"
            Layout.fillWidth: true
            implicitHeight: 34
            background: Rectangle { color: Ui.containerLow }
            contentItem: RowLayout {
                spacing: 6
                Icon { name: chat.signalingOpen ? "group" : "link"; size: 16; color: Ui.secondaryText }
                Text {
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    font.pixelSize: Ui.smallFont
                    color: Ui.secondaryText
                    text: chat.left ? Ui.tr("已退出 · 仅浏览本机记录", "Left · local history only")
                          : chat.signalingOpen ? Ui.tr("直连 " + chat.directPeers + " · 中继 " + chat.relayPeers + " · 离线同步已连接",
                                                       "Direct " + chat.directPeers + " · relay " + chat.relayPeers + " · sync connected")
                          : chat.canSend ? Ui.tr("正在恢复连接 · 本机可继续编辑和排队", "Reconnecting · you can keep drafting and queue messages")
                          : Ui.tr("只读历史 · 当前不能发送", "Read-only history · sending unavailable")
                }
            }
            onClicked: if (!chat.left) diagnostics.open()
        }

        // The controller's status sentence.
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            visible: chat.error !== ""
            Text {
                objectName: "chat-error"
                Layout.fillWidth: true
                text: Ui.appText(chat.error)
                wrapMode: Text.Wrap
                color: Ui.error
                font.pixelSize: Ui.smallFont + 1
            }
            ToolButton {
                ToolTip.visible: hovered
                ToolTip.text: Ui.tr("关闭提示", "Dismiss notice")
                contentItem: Icon { name: "close"; size: 18; color: Ui.secondaryText }
                onClicked: chat.clearError()
            }
        }

        // The messages.
        ListView {
            id: list
            objectName: "message-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: chat.messages
            spacing: 10
            topMargin: 12
            bottomMargin: 12
            cacheBuffer: 800
            // Bubbles scrolled out are kept for the ones scrolled in (MessageBubble resets itself).
            reuseItems: true
            // No current item: the list would keep that bubble built wherever it is (it follows
            // its message when older ones arrive before it).
            currentIndex: -1
            ScrollBar.vertical: ScrollBar { onPressedChanged: if (pressed) page.userScrollStarted() }
            onCountChanged: {
                if (page.followLatest) Qt.callLater(page.scrollToLatest)
                visibilityCheck.schedule()
            }
            onContentYChanged: visibilityCheck.running = true
            onHeightChanged: if (page.followLatest) Qt.callLater(page.scrollToLatest)
            onMovementStarted: page.userScrollStarted()
            onMovementEnded: page.followLatest = (contentHeight - contentY - height) <= 48 + bottomMargin
            delegate: MessageBubble {
                id: row
                required property var model
                x: 16
                maxWidth: Math.min(720, page.width * 0.88, list.width - 32)
                messageId: model.messageId
                sender: model.sender
                expiredId: model.expiredId
                text: model.text
                createdAt: model.createdAt
                state: model.state
                readByOthers: model.readByOthers
                reactions: model.reactions
                isVoice: model.isVoice
                voiceDurationMs: model.voiceDurationMs
                replyTo: model.replyTo
                replyFound: model.replyFound
                replySender: model.replySender
                replyExpired: model.replyExpired
                replyText: model.replyText
                replyIsVoice: model.replyIsVoice
                canInteract: chat.canSend
                highlighted: page.highlighted === model.messageId
                chatView: chat
                reactAction: function (emoji) { return chat.react(row.messageId, emoji) }
                quickLikeAction: function () { return chat.quickLike(row.messageId) }
                onReplyRequested: page.quote(row.messageId)
                onOpenReply: page.openReply(row.replyTo)
                onPickReaction: page.pickEmoji(function (emoji) { if (row) row.react(emoji) }, "reaction")
            }

            ColumnLayout {
                objectName: "chat-empty"
                anchors.centerIn: parent
                width: parent.width - 48
                visible: list.count === 0 && chat.open
                spacing: 6
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: chat.left ? Ui.tr("没有本机聊天记录", "No local messages") : Ui.tr("来打个招呼吧", "Say hello")
                    font.pixelSize: Ui.titleFont
                    font.bold: true
                    color: Ui.textColor
                }
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: chat.left ? Ui.tr("退出后不再接收本群消息。", "You no longer receive messages from this group.")
                                    : Ui.tr("这里的消息会在发送前加密。", "Messages are encrypted before sending.")
                    font.pixelSize: Ui.bodyFont
                    color: Ui.secondaryText
                }
            }
            BusyIndicator { anchors.centerIn: parent; running: !chat.open; visible: running }
        }

        // The composer.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: composerColumn.implicitHeight + 16
            color: Ui.surface
            ColumnLayout {
                id: composerColumn
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 8
                spacing: 6
                MessageReplyPreview {
                    id: replyPreview
                    objectName: "composer-reply-preview"
                    Layout.fillWidth: true
                    // Re-read whenever the list changes size (the quoted message may have gone).
                    readonly property var quoted: chat.messages.count >= 0 && page.replyTarget !== ""
                                                  ? chat.messages.preview(page.replyTarget) : ({ found: false })
                    visible: page.replyTarget !== ""
                    found: quoted.found
                    sender: quoted.found ? quoted.sender : ""
                    expiredId: quoted.found ? quoted.expiredId : false
                    text: quoted.found ? quoted.text : ""
                    isVoice: quoted.found ? quoted.isVoice : false
                    tappable: found
                    onTapped: page.openReply(page.replyTarget)
                    ToolButton {
                        objectName: "cancel-reply"
                        ToolTip.visible: hovered
                        ToolTip.text: Ui.tr("取消引用", "Cancel reply")
                        contentItem: Icon { name: "close"; size: 16; color: Ui.secondaryText }
                        onClicked: page.replyTarget = ""
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    ToolButton {
                        objectName: "voice-button"
                        enabled: !voiceSheet.opened && chat.canSend
                        ToolTip.visible: hovered
                        ToolTip.text: Ui.tr("变声语音", "Voice with effects")
                        contentItem: Text { text: "🎙"; font.pixelSize: 20; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; opacity: parent.enabled ? 1 : 0.4 }
                        onClicked: page.recordVoice()
                    }
                    ToolButton {
                        objectName: "emoji-button"
                        enabled: !emojiSheet.opened && chat.canSend
                        ToolTip.visible: hovered
                        ToolTip.text: Ui.tr("表情", "Emoji")
                        contentItem: Text { text: "🙂"; font.pixelSize: 20; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter; opacity: parent.enabled ? 1 : 0.4 }
                        onClicked: page.pickEmoji(function (emoji) { page.insertText(emoji) }, "insert")
                    }
                    ScrollView {
                        Layout.fillWidth: true
                        Layout.preferredHeight: Math.min(Math.max(composer.implicitHeight, 44), 5 * 22 + 24)
                        TextArea {
                            id: composer
                            objectName: "composer"
                            enabled: chat.canSend
                            placeholderText: Ui.tr("Enter 发送 · Shift+Enter 换行", "Enter to send · Shift+Enter for a new line")
                            wrapMode: TextEdit.Wrap
                            color: Ui.textColor
                            placeholderTextColor: Ui.secondaryText
                            font.pixelSize: Ui.bodyFont
                            selectByMouse: true
                            padding: 12
                            background: Rectangle {
                                radius: 12
                                color: Ui.containerLow
                                border.width: composer.activeFocus ? 2 : 1
                                border.color: composer.activeFocus ? Ui.accent : Ui.outline
                            }
                            onTextChanged: if (length > page.maxLength) remove(page.maxLength, length)
                            Keys.onPressed: function (event) { page.composerKey(event) }
                            Keys.onReleased: function (event) {
                                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && !(event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) && !composer.inputMethodComposing) event.accepted = true
                            }
                        }
                    }
                    ToolButton {
                        objectName: "send"
                        enabled: !page.sending && chat.canSend
                        ToolTip.visible: hovered
                        ToolTip.text: Ui.tr("发送", "Send") + " (Enter)"
                        Accessible.name: Ui.tr("发送", "Send")
                        contentItem: Item {
                            implicitWidth: 24
                            implicitHeight: 24
                            BusyIndicator { anchors.fill: parent; running: page.sending; visible: running }
                            Icon { anchors.centerIn: parent; visible: !page.sending; name: "send"; color: parent.parent.enabled ? Ui.accent : Ui.secondaryText }
                        }
                        onClicked: page.send()
                    }
                }
            }
        }
    }

    // Enter sends, Shift+Enter breaks the line, Ctrl/Alt/Meta+Enter and input-method composition
    // are left to the field.
    function composerKey(event) {
        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) return
        if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier)) return
        if (composer.inputMethodComposing) return
        event.accepted = true
        if (event.modifiers & Qt.ShiftModifier) {
            insertText("\n")
            return
        }
        if (!event.isAutoRepeat) send()
    }

    // Replaces the selection (or the end of the text) by `value`, caret after it, within the limit.
    function insertText(value) {
        let start = composer.selectionStart
        let end = composer.selectionEnd
        if (start < 0 || end < start || (start === end && !composer.activeFocus && composer.cursorPosition === 0 && composer.length > 0)) {
            start = composer.length
            end = composer.length
        }
        const room = page.maxLength - (composer.length - (end - start))
        const piece = value.substring(0, Math.max(0, room))
        composer.remove(start, end)
        composer.insert(start, piece)
        composer.cursorPosition = start + piece.length
    }

    // ---- Sheets and dialogs ----

    // The emoji picker (for the composer or a reaction); `done` receives the chosen emoji.
    property var emojiDone: null
    function pickEmoji(done, mode) {
        if (emojiSheet.opened || !chat.canSend) return
        emojiDone = done
        emojiLoader.mode = mode
        emojiSheet.open()
    }
    BottomSheet {
        id: emojiSheet
        objectName: "emoji-sheet"
        maxWidth: 560
        // Escape reaches the picker, which dismisses itself.
        closePolicy: Popup.CloseOnPressOutside
        height: emojiLoader.item ? emojiLoader.item.sheetHeight(parent ? parent.height : 600, 0, 0) + 40
                                 : Math.min(560, (parent ? parent.height : 600) * 0.8)
        Loader {
            id: emojiLoader
            property string mode: "insert"
            anchors.fill: parent
            active: emojiSheet.visible
            source: "ReactionPicker.qml"
            onLoaded: {
                item.mode = mode
                item.activate()
            }
            Connections {
                target: emojiLoader.item
                ignoreUnknownSignals: true
                function onPicked(emoji) {
                    const done = page.emojiDone
                    emojiSheet.close()
                    if (done && chat.canSend) done(emoji)
                }
                function onDismissed() { emojiSheet.close() }
            }
        }
    }

    function recordVoice() {
        if (voiceSheet.opened || !chat.canSend) return
        voiceSheet.chatId = chat.storageId
        voiceSheet.reply = replyTarget
        voiceSheet.open()
    }
    BottomSheet {
        id: voiceSheet
        objectName: "voice-sheet"
        property string chatId: ""
        property string reply: ""
        maxWidth: 600
        // Escape reaches the composer; nothing closes the sheet while a voice message is sent.
        closePolicy: voiceLoader.item && voiceLoader.item.busy ? Popup.NoAutoClose : Popup.CloseOnPressOutside
        // Closed by a click outside: the recording is discarded.
        onAboutToHide: if (voiceLoader.item) voiceLoader.item.close()
        Loader {
            id: voiceLoader
            anchors.fill: parent
            active: voiceSheet.visible
            source: "VoiceComposer.qml"
            onLoaded: {
                if (item.storageId !== undefined) item.storageId = voiceSheet.chatId
                if (item.replyTo !== undefined) item.replyTo = voiceSheet.reply
            }
            Connections {
                target: voiceLoader.item
                ignoreUnknownSignals: true
                function onSent() {
                    page.cancelMessageLocation(true)
                    if (page.replyTarget === voiceSheet.reply) page.replyTarget = ""
                    page.followLatest = true
                    voiceSheet.close()
                    Qt.callLater(page.scrollToLatest)
                }
                function onClosed() { voiceSheet.close() }
            }
        }
    }

    BottomSheet {
        id: inviteSheet
        objectName: "invite-sheet"
        property string code: ""
        property string inviteId: ""
        property string groupName: ""
        // Made while the sheet is shown: most chat pages never open it.
        contentItem: Loader {
            active: inviteSheet.visible
            sourceComponent: ColumnLayout {
                spacing: 12
                Text {
                    text: Ui.tr("邀请朋友加入", "Invite friends")
                    font.pixelSize: Ui.titleFont + 2
                    font.bold: true
                    color: Ui.textColor
                }
                Text {
                    Layout.fillWidth: true
                    text: inviteSheet.groupName + Ui.tr(" · 有效期 24 小时", " · valid for 24 hours")
                    color: Ui.secondaryText
                    font.pixelSize: Ui.bodyFont
                    elide: Text.ElideRight
                }
                TextEdit {
                    objectName: "compact-invite-code"
                    Layout.fillWidth: true
                    text: inviteSheet.code
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    font.family: Ui.monoFamily
                    font.pixelSize: Ui.bodyFont
                    color: Ui.textColor
                    selectionColor: Ui.accentContainer
                }
                Text {
                    Layout.fillWidth: true
                    text: Ui.tr("复制给朋友，粘贴即可加入。", "Copy this code for a friend to paste and join.")
                    color: Ui.secondaryText
                    font.pixelSize: Ui.smallFont + 1
                    wrapMode: Text.Wrap
                }
                InfoCard {
                    Layout.fillWidth: true
                    icon: "shield"
                    title: Ui.tr("请私下分享", "Share privately")
                    body: Ui.tr("任何拿到邀请码的人，都能在有效期内加入并获得群密钥。不要发到公开页面。",
                                "Anyone with this code can join and receive the group key before it expires. Keep it off public pages.")
                }
                FilledButton {
                    objectName: "copy-invite-code"
                    Layout.fillWidth: true
                    iconName: "copy"
                    text: Ui.tr("复制邀请码", "Copy invite code")
                    onClicked: {
                        AppActions.copyText(inviteSheet.code)
                        Ui.showNotice(Ui.tr("邀请码已复制，请私下分享", "Invite code copied. Share it privately."))
                    }
                }
                TextAction {
                    objectName: "revoke-invite"
                    Layout.alignment: Qt.AlignHCenter
                    tint: Ui.error
                    text: Ui.tr("撤销这个邀请", "Revoke this invite")
                    onClicked: chat.revokeInvite(inviteSheet.inviteId).then(function (r) {
                        if (!r.ok) Ui.showError(r.error)
                        inviteSheet.close()
                    })
                }
            }
        }
    }

    BottomSheet {
        id: invitesSheet
        objectName: "invites-sheet"
        property var invites: []
        // Made while the sheet is shown: most chat pages never open it.
        contentItem: Loader {
            active: invitesSheet.visible
            sourceComponent: ColumnLayout {
                spacing: 10
                Text {
                    text: Ui.tr("本机创建的邀请", "Invites created here")
                    font.pixelSize: Ui.titleFont + 2
                    font.bold: true
                    color: Ui.textColor
                }
                Text {
                    visible: invitesSheet.invites.length === 0
                    text: Ui.tr("暂无邀请", "No invites yet")
                    color: Ui.secondaryText
                    font.pixelSize: Ui.bodyFont
                }
                Repeater {
                    model: invitesSheet.invites
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        // The lines fill the row, which puts the revoke button at its right end.
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 0
                            Text { Layout.fillWidth: true; text: Ui.tr("邀请", "Invite") + " " + String(modelData.inviteId).substring(0, 8); color: Ui.textColor; font.pixelSize: Ui.bodyFont }
                            Text { Layout.fillWidth: true; text: Ui.tr("到期", "Expires") + " " + page.formatTime(modelData.expiresAt); color: Ui.secondaryText; font.pixelSize: Ui.smallFont }
                        }
                        TextAction {
                            objectName: "revoke-" + modelData.inviteId
                            tint: Ui.error
                            text: Ui.tr("撤销", "Revoke")
                            onClicked: chat.revokeInvite(modelData.inviteId).then(function (r) {
                                if (!r.ok) Ui.showError(r.error)
                                invitesSheet.close()
                            })
                        }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: Ui.tr("撤销仅阻止新成员使用该邀请，不会移除已加入成员或撤销已经分享的群密钥。",
                                "Revoking an invite stops new joins. It does not remove existing members or recall shared group keys.")
                    color: Ui.secondaryText
                    font.pixelSize: Ui.smallFont
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    BottomSheet {
        id: diagnostics
        objectName: "diagnostics-sheet"
        // Made while the sheet is shown: most chat pages never open it.
        contentItem: Loader {
            active: diagnostics.visible
            sourceComponent: ColumnLayout {
                spacing: 8
                Text {
                    text: Ui.tr("连接状态", "Connection")
                    font.pixelSize: Ui.titleFont + 2
                    font.bold: true
                    color: Ui.textColor
                }
                Repeater {
                    model: [
                        [Ui.tr("信令连接", "Signaling"), chat.signalingOpen ? Ui.tr("已连接", "Connected") : Ui.tr("等待重连", "Reconnecting")],
                        [Ui.tr("P2P 直连", "Direct P2P"), chat.directPeers + Ui.tr(" 条", "")],
                        [Ui.tr("TURN 中继", "TURN relay"), chat.relayPeers + Ui.tr(" 条", "")],
                        [Ui.tr("连接中 / 路径未确认", "Connecting / route pending"), chat.connectingPeers + Ui.tr(" 条", "")],
                        [Ui.tr("最近建连耗时", "Last connection time"), chat.lastConnectMs < 0 ? Ui.tr("暂无数据", "No data yet") : chat.lastConnectMs + " ms"],
                        [Ui.tr("隔离的异常消息", "Quarantined messages"), chat.quarantinedCount + Ui.tr(" 条", "")]
                    ]
                    delegate: RowLayout {
                        required property var modelData
                        Layout.fillWidth: true
                        Text { Layout.fillWidth: true; text: modelData[0]; color: Ui.secondaryText; font.pixelSize: Ui.bodyFont }
                        Text { text: modelData[1]; color: Ui.textColor; font.pixelSize: Ui.bodyFont }
                    }
                }
                Text {
                    Layout.fillWidth: true
                    text: Ui.appText(chat.connectionStatus)
                    color: Ui.secondaryText
                    font.pixelSize: Ui.smallFont + 1
                    wrapMode: Text.Wrap
                }
                FilledButton {
                    Layout.fillWidth: true
                    iconName: "refresh"
                    text: Ui.tr("重新连接并同步", "Reconnect and sync")
                    onClicked: {
                        diagnostics.close()
                        chat.reconnect().then(function (r) { if (!r.ok) Ui.showError(r.error) })
                    }
                }
            }
        }
    }

    Dialog {
        id: rekeyDialog
        objectName: "rekey-dialog"
        anchors.centerIn: parent
        width: Math.min(480, page.width - 48)
        modal: true
        title: Ui.tr("更新原群密钥", "Update group key")
        contentItem: ColumnLayout {
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Ui.textColor
                font.pixelSize: Ui.bodyFont
                text: Ui.tr("保留本群、成员和历史，生成全新的群密钥。只有已升级并登记加密公钥的成员会获得新密钥；其他成员升级后由群主补发。旧邀请码失效，旧待发消息不会自动重发。",
                            "Create a new group key while keeping this group, its members and history. Upgraded members with registered encryption keys receive it now; the owner can grant it to others after they update. Old invites expire, and pending messages using the old key are not resent automatically.")
            }
        }
        footer: DialogButtonBox {
            TextAction { text: Ui.tr("取消", "Cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            FilledButton { objectName: "confirm-rekey"; text: Ui.tr("更新群密钥", "Update group key"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: chat.rekey().then(function (r) { if (!r.ok) Ui.showError(r.error) })
    }

    Dialog {
        id: leaveDialog
        objectName: "leave-dialog"
        anchors.centerIn: parent
        width: Math.min(480, page.width - 48)
        modal: true
        property bool confirmed: false
        title: Ui.tr("退出群聊？", "Leave group?")
        onOpened: confirmed = false
        contentItem: ColumnLayout {
            Label {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                color: Ui.textColor
                font.pixelSize: Ui.bodyFont
                text: Ui.tr("退出“" + chat.groupName + "”后将停止收发消息，未发出的消息不再发送。本机聊天记录会保留在“已退出的群”中。\n\n群主退出后会自动交接；最后一位成员退出时关闭群聊。离线时先停止本机收发，联网后确认退群。",
                            "Leaving “" + chat.groupName + "” stops incoming and outgoing messages, including queued messages. Local history stays in Left groups.\n\nOwnership transfers automatically when the owner leaves. The group closes when its last member leaves. If offline, messaging stops now and leaving is confirmed when connected.")
            }
        }
        footer: DialogButtonBox {
            TextAction { text: Ui.tr("取消", "Cancel"); DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            FilledButton { objectName: "confirm-leave-group"; danger: true; text: Ui.tr("退出群聊", "Leave group"); DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: {
            confirmed = true
            page.confirmLeave()
        }
        onClosed: if (!confirmed) page.leaving = false
    }
}
