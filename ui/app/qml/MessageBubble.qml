import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// One message of the open chat: sender, quoted message, text (or a voice message), reactions and
// the time with the delivery state. Double click sends a heart, right click or a long press opens
// the reaction and reply menu, a reaction chip toggles that reaction, and the copy button copies
// the text. The chat page gives it the row's roles and its actions.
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

    signal react(string emoji)
    signal quickLike()
    signal replyRequested()
    signal openReply()
    signal pickReaction()

    property bool copied: false

    // The delivery label of a message.
    function deliveryLabel() {
        if (readByOthers) return Ui.tr("已读取", "Read")
        if (state === "pending") return Ui.tr("等待发送", "Waiting to send")
        if (state === "retired") return Ui.tr("旧密钥待发 · 未自动重发", "Old key · not resent")
        if (state === "stored" || state === "p2p") return Ui.tr("已发送", "Sent")
        return Ui.tr("待确认", "Unconfirmed")
    }
    function clockTime(ms) {
        const d = new Date(Number(ms))
        const two = function (n) { return (n < 10 ? "0" : "") + n }
        return two(d.getHours()) + ":" + two(d.getMinutes())
    }

    readonly property real bubbleWidth: Math.min(maxWidth, Math.max(Math.min(210, maxWidth), content.implicitWidth + 28))
    implicitHeight: card.height + copyRow.height + 6
    implicitWidth: bubbleWidth

    Rectangle {
        id: card
        objectName: "bubble-" + bubble.messageId
        width: bubble.bubbleWidth
        height: content.implicitHeight + 24
        radius: Ui.radius
        color: bubble.highlighted ? Qt.tint(Ui.containerLowest, Qt.rgba(0xF3 / 255, 0x70 / 255, 0x21 / 255, 0.14)) : Ui.containerLowest
        border.color: bubble.highlighted ? Qt.rgba(0xF3 / 255, 0x70 / 255, 0x21 / 255, 0.8) : Ui.outline
        Behavior on color { ColorAnimation { duration: 180 } }
        Accessible.role: Accessible.StaticText
        Accessible.name: bubble.sender + ": " + (bubble.isVoice ? Ui.tr("变声语音", "Voice with effects") : bubble.text)
        Accessible.description: bubble.canInteract ? Ui.tr("长按选择表情回应，双击送爱心，左滑引用", "Hold to react, double-tap for a heart, swipe left to reply") : ""

        ColumnLayout {
            id: content
            x: 14
            y: 12
            width: card.width - 28
            spacing: 6
            Text {
                objectName: "message-id-" + bubble.messageId
                Layout.fillWidth: true
                text: bubble.expiredId ? Ui.tr("已过期 ID", "Expired ID") : bubble.sender
                font.pixelSize: Ui.smallFont
                font.bold: true
                color: Ui.accent
                elide: Text.ElideRight
            }
            MessageReplyPreview {
                objectName: "message-reply-" + bubble.messageId
                Layout.fillWidth: true
                visible: bubble.replyTo !== ""
                found: bubble.replyFound
                sender: bubble.replySender
                expiredId: bubble.replyExpired
                text: bubble.replyText
                isVoice: bubble.replyIsVoice
                tappable: bubble.replyFound
                onTapped: bubble.openReply()
            }
            Text {
                objectName: "message-text-" + bubble.messageId
                Layout.fillWidth: true
                Layout.preferredWidth: Math.min(implicitWidth, bubble.maxWidth - 28)
                visible: !bubble.isVoice
                text: bubble.text
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                font.pixelSize: Ui.bodyFont
                lineHeight: 1.5
                color: Ui.textColor
            }
            Text {
                visible: bubble.isVoice
                text: Ui.tr("变声语音 · ", "Voice with effects · ") + (Number(bubble.voiceDurationMs) / 1000).toFixed(1) + Ui.tr(" 秒", " sec")
                font.pixelSize: Ui.bodyFont
                color: Ui.textColor
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                Flow {
                    Layout.fillWidth: true
                    spacing: 6
                    Repeater {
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
                            Accessible.name: modelData.emoji + Ui.tr("，" + modelData.count + " 人回应",
                                                                     ", " + modelData.count + (modelData.count === 1 ? " reaction" : " reactions"))
                            background: Rectangle { radius: 20; color: "#F37021"; opacity: chip.modelData.mine ? 1 : 0.75 }
                            contentItem: Row {
                                id: chipRow
                                spacing: 4
                                anchors.centerIn: parent
                                Text { text: chip.modelData.emoji; font.pixelSize: 20; anchors.verticalCenter: parent.verticalCenter }
                                Text { text: chip.modelData.count; color: "#3B1908"; font.bold: true; anchors.verticalCenter: parent.verticalCenter }
                            }
                            onClicked: bubble.react(modelData.emoji)
                        }
                    }
                }
                ColumnLayout {
                    objectName: "message-metadata-" + bubble.messageId
                    Layout.alignment: Qt.AlignRight | Qt.AlignBottom
                    spacing: 0
                    Text {
                        Layout.alignment: Qt.AlignRight
                        text: bubble.clockTime(bubble.createdAt)
                        font.pixelSize: Ui.smallFont - 1
                        color: Ui.secondaryText
                    }
                    Text {
                        objectName: "message-delivery-" + bubble.messageId
                        Layout.alignment: Qt.AlignRight
                        text: bubble.deliveryLabel()
                        font.pixelSize: Ui.smallFont - 1
                        color: Ui.secondaryText
                    }
                }
            }
        }

        TapHandler {
            acceptedButtons: Qt.LeftButton
            onDoubleTapped: if (bubble.canInteract) bubble.quickLike()
            onLongPressed: if (bubble.canInteract) menu.popup()
        }
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: if (bubble.canInteract) menu.popup()
        }
    }

    Row {
        id: copyRow
        anchors.top: card.bottom
        anchors.topMargin: 2
        anchors.right: card.right
        visible: !bubble.isVoice
        height: visible ? implicitHeight : 0
        ToolButton {
            objectName: "copy-message-" + bubble.messageId
            implicitHeight: 28
            ToolTip.visible: hovered
            ToolTip.text: Ui.tr("复制消息", "Copy message")
            contentItem: Row {
                spacing: 4
                Icon { name: bubble.copied ? "check" : "copy"; size: 16; color: Ui.secondaryText; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    visible: bubble.copied
                    text: Ui.tr("已复制", "Copied")
                    font.pixelSize: Ui.smallFont - 1
                    color: Ui.secondaryText
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            onClicked: {
                AppActions.copyText(bubble.text)
                bubble.copied = true
                copyTimer.restart()
            }
        }
    }
    Timer { id: copyTimer; interval: 2000; onTriggered: bubble.copied = false }

    Menu {
        id: menu
        objectName: "message-menu-" + bubble.messageId
        Repeater {
            model: ["❤️", "👍", "😂", "😮", "😢", "🎉"]
            delegate: MenuItem {
                required property string modelData
                text: modelData
                onTriggered: bubble.react(modelData)
            }
        }
        MenuItem {
            objectName: "more-reactions-" + bubble.messageId
            text: Ui.tr("更多表情…", "More emoji…")
            onTriggered: bubble.pickReaction()
        }
        MenuSeparator {}
        MenuItem {
            objectName: "reply-" + bubble.messageId
            text: Ui.tr("引用消息", "Reply to message")
            onTriggered: bubble.replyRequested()
        }
    }
}
