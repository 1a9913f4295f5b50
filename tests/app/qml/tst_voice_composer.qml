import QtQuick
import QtTest
import Hushwren

// The voice composer sheet over a stand-in of its model: which parts and buttons each state
// shows, which call each button and key makes, and the texts of the notices (no application root
// in reach: Chinese texts).
Item {
    id: root
    width: 600
    height: 700

    Component {
        id: fakeComponent
        QtObject {
            property int phase: VoiceComposerModel.Idle
            property int elapsedMs: 0
            property real level: 0
            property int durationMs: 0
            property bool playing: false
            property bool previewed: false
            property bool previewing: false
            property bool sending: phase === VoiceComposerModel.Sending
            readonly property bool canPreview: phase === VoiceComposerModel.Ready && !previewing
            readonly property bool canSend: phase === VoiceComposerModel.Ready && previewed && !previewing
            readonly property bool canClose: !sending
            property int notice: VoiceComposerModel.NoNotice
            property string noticeSentence: ""
            property string message: ""
            property string calls: ""
            signal sent()
            signal closed()
            function record() { calls += "record;" }
            function stop() { calls += "stop;" }
            function togglePreview() { calls += "preview;" }
            function send() { calls += "send;" }
            function close() { calls += "close;" }
        }
    }

    Component {
        id: composerComponent
        VoiceComposer { width: 560 }
    }

    TestCase {
        name: "VoiceComposer"
        when: windowShown

        function make(state) {
            const fake = createTemporaryObject(fakeComponent, root, state || {})
            const composer = createTemporaryObject(composerComponent, root, { model: fake })
            return { fake: fake, composer: composer }
        }
        function part(composer, key) {
            const item = findChild(composer, key)
            verify(item !== null, key)
            return item
        }
        function shown(composer, key) { return part(composer, key).visible }

        function test_parts_per_state_data() {
            return [
                { tag: "idle", phase: VoiceComposerModel.Idle, parts: ["voice-record"] },
                { tag: "starting", phase: VoiceComposerModel.Starting, parts: ["voice-busy"], busy: "正在准备麦克风…" },
                { tag: "recording", phase: VoiceComposerModel.Recording, parts: ["voice-elapsed", "voice-level", "voice-stop"] },
                { tag: "processing", phase: VoiceComposerModel.Processing, parts: ["voice-busy"], busy: "正在本机变声，原声不会上传…" },
                { tag: "ready", phase: VoiceComposerModel.Ready,
                  parts: ["voice-ready", "voice-preview", "voice-send", "voice-preview-hint", "voice-record-again"] },
                { tag: "sending", phase: VoiceComposerModel.Sending, parts: ["voice-busy"], busy: "正在发送变声语音…" },
            ]
        }
        function test_parts_per_state(data) {
            const made = make({ phase: data.phase })
            const all = ["voice-record", "voice-busy", "voice-elapsed", "voice-level", "voice-stop", "voice-ready",
                         "voice-preview", "voice-send", "voice-preview-hint", "voice-record-again"]
            for (const key of all) compare(shown(made.composer, key), data.parts.indexOf(key) >= 0, key)
            // Always there: the title, the explanation and Cancel.
            verify(shown(made.composer, "voice-title"))
            verify(shown(made.composer, "voice-explanation"))
            verify(shown(made.composer, "voice-cancel"))
            if (data.busy) compare(part(made.composer, "voice-busy").text, data.busy)
            compare(part(made.composer, "voice-cancel").enabled, data.phase !== VoiceComposerModel.Sending)
            compare(made.composer.busy, data.phase === VoiceComposerModel.Sending)
        }

        function test_times() {
            const made = make({ phase: VoiceComposerModel.Recording, elapsedMs: 12345 })
            compare(part(made.composer, "voice-elapsed").text, "正在录音 12.3 / 30 秒")
            made.fake.phase = VoiceComposerModel.Ready
            made.fake.durationMs = 30000
            compare(part(made.composer, "voice-ready").text, "变声完成 · 30.0 秒")
        }

        function test_ready_buttons_data() {
            return [
                { tag: "not previewed", previewed: false, previewing: false, playing: false,
                  preview: true, send: false, hint: true, label: "试听变声语音" },
                { tag: "preview starting", previewed: false, previewing: true, playing: false,
                  preview: false, send: false, hint: true, label: "试听变声语音" },
                { tag: "previewed and playing", previewed: true, previewing: false, playing: true,
                  preview: true, send: true, hint: false, label: "停止试听" },
                { tag: "previewed, stopping", previewed: true, previewing: true, playing: true,
                  preview: false, send: false, hint: false, label: "停止试听" },
            ]
        }
        function test_ready_buttons(data) {
            const made = make({ phase: VoiceComposerModel.Ready, previewed: data.previewed,
                                previewing: data.previewing, playing: data.playing })
            compare(part(made.composer, "voice-preview").enabled, data.preview)
            compare(part(made.composer, "voice-preview").text, data.label)
            compare(part(made.composer, "voice-send").enabled, data.send)
            compare(shown(made.composer, "voice-preview-hint"), data.hint)
        }

        function test_buttons_call_the_model_data() {
            return [
                { tag: "record", phase: VoiceComposerModel.Idle, key: "voice-record", call: "record;" },
                { tag: "stop", phase: VoiceComposerModel.Recording, key: "voice-stop", call: "stop;" },
                { tag: "preview", phase: VoiceComposerModel.Ready, key: "voice-preview", call: "preview;" },
                { tag: "send", phase: VoiceComposerModel.Ready, previewed: true, key: "voice-send", call: "send;" },
                { tag: "record again", phase: VoiceComposerModel.Ready, key: "voice-record-again", call: "record;" },
                { tag: "cancel", phase: VoiceComposerModel.Ready, key: "voice-cancel", call: "close;" },
                { tag: "send before preview", phase: VoiceComposerModel.Ready, key: "voice-send", call: "" },
                { tag: "cancel while sending", phase: VoiceComposerModel.Sending, key: "voice-cancel", call: "" },
            ]
        }
        function test_buttons_call_the_model(data) {
            const made = make({ phase: data.phase, previewed: data.previewed === true })
            mouseClick(part(made.composer, data.key))
            compare(made.fake.calls, data.call)
        }

        function test_keyboard_data() {
            return [
                { tag: "space starts", phase: VoiceComposerModel.Idle, key: Qt.Key_Space, call: "record;" },
                { tag: "enter starts", phase: VoiceComposerModel.Idle, key: Qt.Key_Return, call: "record;" },
                { tag: "space stops", phase: VoiceComposerModel.Recording, key: Qt.Key_Space, call: "stop;" },
                { tag: "enter stops", phase: VoiceComposerModel.Recording, key: Qt.Key_Enter, call: "stop;" },
                { tag: "escape cancels", phase: VoiceComposerModel.Recording, key: Qt.Key_Escape, call: "close;" },
                { tag: "nothing while processing", phase: VoiceComposerModel.Processing, key: Qt.Key_Space, call: "" },
                { tag: "escape while sending", phase: VoiceComposerModel.Sending, key: Qt.Key_Escape, call: "" },
            ]
        }
        function test_keyboard(data) {
            const made = make({ phase: data.phase })
            made.composer.forceActiveFocus()
            keyClick(data.key)
            compare(made.fake.calls, data.call)
        }

        function test_notices_data() {
            return [
                { tag: "none", notice: VoiceComposerModel.NoNotice, sentence: "", message: "", text: "" },
                { tag: "capture message", notice: VoiceComposerModel.NoNotice, sentence: "",
                  message: "录音太短，请至少说一句话后再停止", text: "录音太短，请至少说一句话后再停止" },
                { tag: "prepare", notice: VoiceComposerModel.PrepareFailed, sentence: "", message: "x",
                  text: "无法准备录音，请重试" },
                { tag: "preview", notice: VoiceComposerModel.PreviewFailed, sentence: "", message: "",
                  text: "无法播放预览，请重试" },
                { tag: "send", notice: VoiceComposerModel.SendFailed, sentence: "", message: "",
                  text: "发送未完成，请检查网络后重试" },
                { tag: "chat changed", notice: VoiceComposerModel.ChatChanged, sentence: "", message: "",
                  text: "聊天已经切换，请在原群重新录制" },
                { tag: "refusal", notice: VoiceComposerModel.Sentence, sentence: "你已退出此群，无法继续发送消息",
                  message: "", text: "你已退出此群，无法继续发送消息" },
            ]
        }
        function test_notices(data) {
            const made = make({ notice: data.notice, noticeSentence: data.sentence, message: data.message })
            const line = part(made.composer, "voice-notice")
            compare(line.text, data.text)
            compare(line.visible, data.text !== "")
        }

        function test_sheet_signals_follow_the_model() {
            const made = make({ phase: VoiceComposerModel.Ready })
            const sentSpy = createTemporaryObject(spyComponent, root, { target: made.composer, signalName: "sent" })
            const closedSpy = createTemporaryObject(spyComponent, root, { target: made.composer, signalName: "closed" })
            made.fake.sent()
            made.fake.closed()
            compare(sentSpy.count, 1)
            compare(closedSpy.count, 1)
        }

        function test_the_real_model_starts_idle() {
            const composer = createTemporaryObject(composerComponent, root, { storageId: "s|g" })
            compare(composer.model.phase, VoiceComposerModel.Idle)
            verify(shown(composer, "voice-record"))
            verify(!shown(composer, "voice-send"))
            compare(composer.model.storageId, "s|g")
            compare(part(composer, "voice-notice").visible, false)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
}
