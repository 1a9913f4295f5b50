import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Hushwren

// A voice message in its bubble: one button with the length ("变声语音 · 2.3 秒") that plays the
// disguised voice, or stops it while it plays; a small ring while the voice loads (the button is
// then disabled). When playing fails the retry text stays under the button. The WAV itself never
// reaches QML: VoiceBubbleModel loads it from the chat and hands it to its player.
ColumnLayout {
    id: voice
    property string messageId: ""
    property var durationMs: 0
    property ChatView chat: null

    readonly property string seconds: (Number(voice.durationMs) / 1000).toFixed(1)
    readonly property alias model: player
    spacing: 4

    VoiceBubbleModel {
        id: player
        chat: voice.chat
        messageId: voice.messageId
    }

    Button {
        id: button
        objectName: "voice-play-" + voice.messageId
        enabled: !player.loading
        flat: true
        leftPadding: 8
        rightPadding: 12
        text: Ui.tr("变声语音 · " + voice.seconds + " 秒", "Voice with effects · " + voice.seconds + " sec")
        contentItem: RowLayout {
            spacing: 8
            Item {
                implicitWidth: 22
                implicitHeight: 22
                BusyIndicator {
                    objectName: "voice-loading-" + voice.messageId
                    anchors.centerIn: parent
                    width: 28
                    height: 28
                    running: player.loading
                    visible: running
                }
                Icon {
                    anchors.centerIn: parent
                    visible: !player.loading
                    name: player.playing ? "stop" : "play"
                    size: 20
                    color: Ui.accent
                }
            }
            Text {
                text: button.text
                font.pixelSize: Ui.bodyFont
                color: Ui.textColor
            }
        }
        onClicked: player.toggle()
    }
    Text {
        objectName: "voice-error-" + voice.messageId
        Layout.fillWidth: true
        visible: player.failed
        text: Ui.tr("暂时无法播放，点击重试", "Cannot play right now. Tap to retry.")
        wrapMode: Text.Wrap
        font.pixelSize: Ui.smallFont
        color: Ui.error
    }
}
