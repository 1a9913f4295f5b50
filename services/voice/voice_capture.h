// VoiceCapture: the recording state machine that the voice composer drives and observes —
// idle → starting (permission, device) → recording (at most 30 seconds) → processing (the voice
// effect on its worker) → ready (the disguised WAV). Any failure or cancel returns to idle with
// one sentence in `message`.
//
// Owned by the voice composer; QML binds to its properties. Guarantees:
// - Recording generations: every start and cancel raises `recordingId`, and work of an older
//   recording (chunks, the device start, the effect result) is dropped (a superseded effect ends
//   with VoiceCancelled, which is never shown).
// - Calls into the recorder never overlap, and a new start waits for the previous cancel's
//   clean-up.
// - Raw audio stays in this process and is zeroed as soon as it is used: the 960,000-byte buffer
//   (allocated once), the copy handed to the effect, and a discarded result; `wav` is zeroed when
//   cleared.
// Lives on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "services/common/serial_chain.h"
#include "services/voice/voice_recorder.h"

namespace hushwren {

class LocalVoiceProcessor;

class VoiceCapture : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(int elapsedMs READ elapsedMs NOTIFY changed)
    Q_PROPERTY(double level READ level NOTIFY changed)
    Q_PROPERTY(bool hasWav READ hasWav NOTIFY changed)

public:
    enum class State { Idle, Starting, Recording, Processing, Ready };
    Q_ENUM(State)

    static constexpr std::size_t kBufferBytes = 960000;  // 30 s of 16 kHz mono PCM16
    static constexpr std::size_t kMinimumBytes = 3200;   // 0.1 s
    static constexpr std::chrono::milliseconds kLimit{30000};

    static constexpr const char* kPermissionMessage = "需要麦克风权限才能录制变声语音，可在系统设置中开启";
    static constexpr const char* kStartFailedMessage = "无法启动麦克风，请检查系统权限";
    static constexpr const char* kInterruptedMessage = "录音中断，请重新录制";
    static constexpr const char* kDeviceStoppedMessage = "录音设备已停止，请重新录制";
    static constexpr const char* kTooShortMessage = "录音太短，请至少说一句话后再停止";
    static constexpr const char* kEffectFailedMessage = "变声处理失败，请重新录制";
    static constexpr const char* kLeftMessage = "已离开录音窗口，录音已取消。需要时请重新录制。";

    // With the default input device and the effect worker.
    explicit VoiceCapture(QObject* parent = nullptr);
    // With the given recorder and processor (tests); `limit` is the longest recording.
    VoiceCapture(std::unique_ptr<VoiceRecorder> recorder, std::unique_ptr<LocalVoiceProcessor> processor,
                 std::chrono::milliseconds limit = kLimit, QObject* parent = nullptr);
    ~VoiceCapture() override;

    // Each completes when its step has settled; failures end in cancel with a message, never
    // raised. start is ignored while starting, recording or processing; finish only acts while
    // recording.
    QCoro::Task<void> start();
    QCoro::Task<void> finish();
    // Returns to idle at once (with `message`); completes when the recorder has been cleaned up.
    QCoro::Task<void> cancel(std::optional<QString> message = std::nullopt);
    void dispose();

    [[nodiscard]] State state() const { return _state; }
    [[nodiscard]] QString message() const { return _message.value_or(QString()); }
    [[nodiscard]] bool hasMessage() const { return _message.has_value(); }
    [[nodiscard]] int elapsedMs() const { return _elapsedMs; }
    // Peak of the latest chunk, 0..1, for a level meter.
    [[nodiscard]] double level() const { return _level; }
    [[nodiscard]] bool hasWav() const { return _wav.has_value(); }
    // The disguised WAV while ready (empty otherwise). The capture keeps it until cleared.
    [[nodiscard]] const Bytes& wav() const;
    [[nodiscard]] std::uint64_t recordingId() const { return _recordingId; }
    [[nodiscard]] bool disposed() const { return _disposed; }
    [[nodiscard]] bool accepting() const { return _accepting; }
    [[nodiscard]] std::size_t filled() const { return _filled; }
    // The recording buffer itself (for checks that it is zeroed).
    [[nodiscard]] ByteView buffer() const { return _buffer; }

Q_SIGNALS:
    void changed();

private:
    void _chunk(std::uint64_t id, const Bytes& chunk);
    void _streamError(std::uint64_t id, std::exception_ptr error);
    void _streamEnd(std::uint64_t id);
    void _clearBuffers();
    void _notify();
    void _failed(std::uint64_t id, std::exception_ptr error, const char* otherwise);

    std::unique_ptr<VoiceRecorder> _recorder;
    std::unique_ptr<LocalVoiceProcessor> _processor;
    State _state = State::Idle;
    std::optional<QString> _message;
    std::optional<Bytes> _wav;
    int _elapsedMs = 0;
    double _level = 0;
    Bytes _buffer;
    std::size_t _filled = 0;
    std::uint64_t _recordingId = 0;
    bool _disposed = false;
    bool _accepting = false;
    QTimer _limitTimer;
    std::shared_ptr<bool> _subscription;  // live while the stream's events are wanted
    SerialChain _cleanups;                // cancellations' clean-ups, in order
    SerialChain _nativeQueue;             // every call into the recorder
};

}  // namespace hushwren
