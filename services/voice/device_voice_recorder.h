// DeviceVoiceRecorder records the default audio input with Qt Multimedia. It asks for 16 kHz mono
// PCM16 (or stereo when the device only offers that), takes the format the device actually uses,
// and turns the stream into mono PCM16 with VoicePcmNormalizer, which refuses any other format.
//
// Owned by VoiceCapture. Guarantees: every call belongs to a generation (raised by start, cancel
// and dispose) and nothing of an older generation is delivered; the device's bytes, the
// normaliser's output and a held partial frame are zeroed once used. Qt's own capture buffers are
// outside its reach. Lives on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QAudioDevice>
#include <QObject>

#include "services/voice/voice_pcm_normalizer.h"
#include "services/voice/voice_recorder.h"

class QAudioSource;
class QIODevice;

namespace hushwren {

class DeviceVoiceRecorder : public QObject, public VoiceRecorder {
    Q_OBJECT

public:
    explicit DeviceVoiceRecorder(QObject* parent = nullptr);
    ~DeviceVoiceRecorder() override;

    // Desktop Linux has no microphone permission of its own: true.
    QCoro::Task<bool> hasPermission() override;
    // Fails (not with a FormatError) when there is no input device or it cannot be started.
    QCoro::Task<void> start(Listener listener) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<void> cancel() override;
    void dispose() override;

    [[nodiscard]] std::uint64_t generation() const { return _generation; }
    [[nodiscard]] bool active() const { return _source != nullptr; }

private:
    void _read(std::uint64_t generation);
    void _deviceStopped(std::uint64_t generation);
    void _inputsChanged(std::uint64_t generation);
    // Stops and drops the device and the normaliser without delivering anything.
    void _release();

    QAudioSource* _source = nullptr;
    QIODevice* _io = nullptr;
    QAudioDevice _device;
    std::unique_ptr<VoicePcmNormalizer> _normalizer;
    Listener _listener;
    std::uint64_t _generation = 0;
    bool _disposed = false;
};

}  // namespace hushwren
