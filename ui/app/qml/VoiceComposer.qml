import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// The voice composer sheet's content: record (at most 30 seconds), let the device disguise the
// voice, preview it and send it to the chat given in `storageId`. The chat page puts it in a bottom
// sheet and closes the sheet on `sent()` or `closed()`; while `busy` the sheet must stay open.
// Keyboard: Space or Enter starts and stops the recording, Escape cancels.
FocusScope {
    id: composer
    objectName: "voice-composer"

    // Set by the chat page.
    property ControllerView view: AppScope.app ? AppScope.app.view : null
    property string storageId: ""
    property string replyTo: ""
    // What the sheet shows and drives (a VoiceComposerModel; tests put a stand-in here).
    property var model: ownModel
    // A send is running: the sheet cannot be closed.
    readonly property bool busy: composer.model ? !composer.model.canClose : false

    signal sent()
    signal closed()

    // Discards the recording; the sheet calls it when it goes away by other means than Cancel.
    function close() { if (composer.model) composer.model.close() }

    readonly property int phase: composer.model ? composer.model.phase : VoiceComposerModel.Idle

    function seconds(ms) { return (ms / 1000).toFixed(1) }

    function noticeText() {
        const m = composer.model
        if (!m) return ""
        switch (m.notice) {
        case VoiceComposerModel.PrepareFailed:
            return Ui.tr("无法准备录音，请重试", "Could not prepare recording. Try again.")
        case VoiceComposerModel.PreviewFailed:
            return Ui.tr("无法播放预览，请重试", "Could not play the preview. Try again.")
        case VoiceComposerModel.SendFailed:
            return Ui.tr("发送未完成，请检查网络后重试", "Not sent. Check your connection and try again.")
        case VoiceComposerModel.ChatChanged:
            return Ui.tr("聊天已经切换，请在原群重新录制", "The chat changed. Record again in the original group.")
        case VoiceComposerModel.Sentence:
            return Ui.appText(m.noticeSentence)
        default:
            return m.message !== "" ? Ui.appText(m.message) : ""
        }
    }

    function primaryAction() {
        if (composer.phase === VoiceComposerModel.Idle) composer.model.record()
        else if (composer.phase === VoiceComposerModel.Recording) composer.model.stop()
    }

    implicitWidth: Math.min(600, Math.max(320, column.implicitWidth + 48))
    implicitHeight: column.implicitHeight + 48
    focus: true

    Keys.onPressed: function (event) {
        if (!composer.model) return
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            if (event.isAutoRepeat) { event.accepted = true; return }
            composer.primaryAction()
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            if (composer.model.canClose) composer.model.close()
            event.accepted = true
        }
    }

    VoiceComposerModel {
        id: ownModel
        view: composer.view
        storageId: composer.storageId
        replyTo: composer.replyTo
    }

    Connections {
        target: composer.model
        ignoreUnknownSignals: true
        function onSent() { composer.sent() }
        function onClosed() { composer.closed() }
    }

    ColumnLayout {
        id: column
        x: 24
        y: 24
        width: composer.width - 48
        spacing: 14

        Text {
            objectName: "voice-title"
            Layout.fillWidth: true
            text: Ui.tr("变声语音", "Voice with effects")
            font.pixelSize: Ui.titleFont
            font.bold: true
            color: Ui.textColor
            Accessible.role: Accessible.Heading
        }
        Text {
            objectName: "voice-explanation"
            Layout.fillWidth: true
            text: Ui.tr("在本机改变音高与音色，保留语气。原声不上传；变声仍可能被声纹、说话方式或内容关联到你。",
                        "Pitch and timbre change on this device while your expression is kept. Original audio is not uploaded. Your voice, speech or words may still identify you.")
            wrapMode: Text.Wrap
            font.pixelSize: Ui.smallFont
            color: Ui.secondaryText
        }

        // ---- Recording ----
        ColumnLayout {
            Layout.fillWidth: true
            visible: composer.phase === VoiceComposerModel.Recording
            spacing: 10
            Text {
                objectName: "voice-elapsed"
                Layout.fillWidth: true
                text: composer.model
                      ? Ui.tr("正在录音 " + composer.seconds(composer.model.elapsedMs) + " / 30 秒",
                              "Recording " + composer.seconds(composer.model.elapsedMs) + " / 30 sec")
                      : ""
                font.pixelSize: Ui.bodyFont
                color: Ui.textColor
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // Level meter: the loudness of the latest audio.
            Rectangle {
                objectName: "voice-level"
                Layout.fillWidth: true
                implicitHeight: 6
                radius: 3
                color: Ui.containerHigh
                Accessible.role: Accessible.ProgressBar
                Accessible.name: Ui.tr("音量", "Level")
                Rectangle {
                    width: parent.width * Math.max(0, Math.min(1, composer.model ? composer.model.level : 0))
                    height: parent.height
                    radius: parent.radius
                    color: Ui.accent
                }
            }
            FilledButton {
                objectName: "voice-stop"
                Layout.fillWidth: true
                text: Ui.tr("停止并变声", "Stop and apply effect")
                onClicked: composer.model.stop()
            }
        }

        // ---- Busy: starting, applying the effect, sending ----
        RowLayout {
            Layout.fillWidth: true
            visible: composer.phase === VoiceComposerModel.Starting || composer.phase === VoiceComposerModel.Processing
                     || composer.phase === VoiceComposerModel.Sending
            spacing: 12
            BusyIndicator {
                running: parent.visible
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32
            }
            Text {
                objectName: "voice-busy"
                Layout.fillWidth: true
                text: composer.phase === VoiceComposerModel.Sending
                      ? Ui.tr("正在发送变声语音…", "Sending voice…")
                      : composer.phase === VoiceComposerModel.Starting
                        ? Ui.tr("正在准备麦克风…", "Preparing microphone…")
                        : Ui.tr("正在本机变声，原声不会上传…", "Applying effect locally. Original audio stays here…")
                wrapMode: Text.Wrap
                font.pixelSize: Ui.bodyFont
                color: Ui.textColor
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // ---- Ready: preview, send, record again ----
        ColumnLayout {
            Layout.fillWidth: true
            visible: composer.phase === VoiceComposerModel.Ready
            spacing: 10
            Text {
                objectName: "voice-ready"
                Layout.fillWidth: true
                text: composer.model
                      ? Ui.tr("变声完成 · " + composer.seconds(composer.model.durationMs) + " 秒",
                              "Effect ready · " + composer.seconds(composer.model.durationMs) + " sec")
                      : ""
                font.pixelSize: Ui.bodyFont
                color: Ui.textColor
            }
            Button {
                id: previewButton
                objectName: "voice-preview"
                Layout.fillWidth: true
                implicitHeight: 48
                topInset: 0
                bottomInset: 0
                enabled: composer.model ? composer.model.canPreview : false
                text: composer.model && composer.model.playing ? Ui.tr("停止试听", "Stop preview")
                                                               : Ui.tr("试听变声语音", "Preview voice")
                onClicked: composer.model.togglePreview()
                background: Rectangle {
                    radius: 24
                    color: previewButton.down ? Ui.containerHigh : "transparent"
                    border.width: 1
                    border.color: previewButton.enabled ? Ui.accent : Ui.outline
                }
                contentItem: Text {
                    text: previewButton.text
                    color: previewButton.enabled ? Ui.accent : Ui.secondaryText
                    font.pixelSize: Ui.bodyFont
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
            }
            FilledButton {
                objectName: "voice-send"
                Layout.fillWidth: true
                enabled: composer.model ? composer.model.canSend : false
                text: Ui.tr("发送变声语音", "Send voice")
                onClicked: composer.model.send()
            }
            Text {
                objectName: "voice-preview-hint"
                Layout.fillWidth: true
                visible: composer.model ? !composer.model.previewed : false
                text: Ui.tr("请先试听变声效果，再决定是否发送。", "Preview the effect before deciding to send.")
                wrapMode: Text.Wrap
                font.pixelSize: Ui.smallFont
                color: Ui.secondaryText
            }
            TextAction {
                objectName: "voice-record-again"
                Layout.alignment: Qt.AlignHCenter
                text: Ui.tr("重新录制", "Record again")
                onClicked: composer.model.record()
            }
        }

        // ---- Idle ----
        FilledButton {
            objectName: "voice-record"
            Layout.fillWidth: true
            visible: composer.phase === VoiceComposerModel.Idle
            text: Ui.tr("开始录音（最长 30 秒）", "Record (up to 30 seconds)")
            onClicked: composer.model.record()
        }

        Text {
            objectName: "voice-notice"
            Layout.fillWidth: true
            visible: text !== ""
            text: composer.noticeText()
            wrapMode: Text.Wrap
            font.pixelSize: Ui.smallFont
            color: Ui.error
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        TextAction {
            objectName: "voice-cancel"
            Layout.alignment: Qt.AlignRight
            enabled: composer.model ? composer.model.canClose : true
            text: Ui.tr("取消", "Cancel")
            onClicked: composer.model.close()
        }
    }
}
