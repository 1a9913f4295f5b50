/*
 * Captures the default audio input through a QAudioSource, runs each batch of device bytes through
 * a VoicePcmNormalizer and hands the mono result to the listener's chunk callback. The lambdas
 * connected in start capture the generation they belong to, so readyRead, state changes and
 * input-list changes of a superseded run return at once. _release is the one teardown path, and
 * the listener is taken out before it runs so that error or end reaches it at most once, after the
 * source is gone.
 */
#include "services/voice/device_voice_recorder.h"

#include <stdexcept>
#include <utility>

#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

#include "core/errors.h"
#include "services/voice/voice_pcm.h"

namespace hushwren {
namespace {

// 16 kHz PCM16, mono if the device takes it, else stereo; else the device's own format (which the
// normaliser then refuses with its sentence).
QAudioFormat captureFormat(const QAudioDevice& device) {
    QAudioFormat format;
    format.setSampleRate(kVoiceSampleRate);
    format.setSampleFormat(QAudioFormat::Int16);
    // Mono is tried before stereo, both as Int16 at kVoiceSampleRate, and the first one the device
    // supports is used.
    for (int channels : {1, 2}) {
        format.setChannelCount(channels);
        if (device.isFormatSupported(format)) return format;
    }
    return device.preferredFormat();
}

void scrub(QByteArray& data) {
    if (!data.isEmpty()) secureZero(data.data(), static_cast<std::size_t>(data.size()));
}

}  // namespace

DeviceVoiceRecorder::DeviceVoiceRecorder(QObject* parent) : QObject(parent) {}

DeviceVoiceRecorder::~DeviceVoiceRecorder() {
    ++_generation;
    _release();
}

QCoro::Task<bool> DeviceVoiceRecorder::hasPermission() { co_return true; }

QCoro::Task<void> DeviceVoiceRecorder::start(Listener listener) {
    // The new generation is taken before the old run is released, so the old run's callbacks are
    // dropped, and a disposed recorder is still released before it throws.
    const std::uint64_t generation = ++_generation;
    _release();
    if (_disposed) throw std::runtime_error("The recorder was disposed");
    _device = QMediaDevices::defaultAudioInput();
    if (_device.isNull()) throw std::runtime_error("No audio input device");

    _normalizer = std::make_unique<VoicePcmNormalizer>();
    const QAudioFormat format = captureFormat(_device);
    _source = new QAudioSource(_device, format, this);
    // The normaliser is configured from the format the source reports, not the one requested, so a
    // device that fell back to its preferred format is refused here and its source released before
    // the rethrow.
    const QAudioFormat actual = _source->format();
    try {
        _normalizer->configure(actual.channelCount(), actual.sampleFormat() == QAudioFormat::Int16, actual.sampleRate());
    } catch (...) {
        _release();
        throw;
    }
    _listener = std::move(listener);
    _io = _source->start();
    if (_io == nullptr || _source->error() != QAudio::NoError) {
        _release();
        throw std::runtime_error("The audio input could not be started");
    }
    connect(_io, &QIODevice::readyRead, this, [this, generation] { _read(generation); });
    connect(_source, &QAudioSource::stateChanged, this, [this, generation](QAudio::State state) {
        if (state == QAudio::StoppedState) _deviceStopped(generation);
    });
    // The watcher is a child of _source, so the deleteLater in _release removes it too.
    connect(new QMediaDevices(_source), &QMediaDevices::audioInputsChanged, this,
            [this, generation] { _inputsChanged(generation); });
    co_return;
}

void DeviceVoiceRecorder::_read(std::uint64_t generation) {
    // Acts only for the current generation while a source and normaliser exist; stop also calls it
    // directly to drain the device.
    if (generation != _generation || _io == nullptr || !_normalizer) return;
    QByteArray data = _io->readAll();
    if (data.isEmpty()) return;
    Bytes mono;
    try {
        mono = _normalizer->add(ByteView(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                         static_cast<std::size_t>(data.size())));
    } catch (...) {
        scrub(data);
        const auto failure = std::current_exception();
        // The recorder is released before error is called, so a listener that restarts recording
        // from inside the callback finds a clean recorder.
        auto listener = std::exchange(_listener, {});
        _release();
        if (listener.error) listener.error(failure);
        return;
    }
    scrub(data);
    if (!mono.empty() && _listener.chunk) _listener.chunk(mono);
    secureZero(mono);
}

void DeviceVoiceRecorder::_deviceStopped(std::uint64_t generation) {
    if (generation != _generation || _source == nullptr) return;
    const bool failed = _source->error() != QAudio::NoError;
    auto listener = std::exchange(_listener, {});
    _release();
    if (failed) {
        if (listener.error) listener.error(std::make_exception_ptr(std::runtime_error("The audio input failed")));
    } else if (listener.end) {
        listener.end();
    }
}

void DeviceVoiceRecorder::_inputsChanged(std::uint64_t generation) {
    if (generation != _generation || _source == nullptr) return;
    for (const QAudioDevice& input : QMediaDevices::audioInputs()) {
        if (input.id() == _device.id()) return;
    }
    // The device in use went away: the recording stops.
    auto listener = std::exchange(_listener, {});
    _release();
    if (listener.end) listener.end();
}

QCoro::Task<void> DeviceVoiceRecorder::stop() {
    if (_source == nullptr) co_return;
    const std::uint64_t generation = _generation;
    _read(generation);  // what the device has recorded so far
    // If delivering those bytes made the listener start, cancel or dispose, the newer state is
    // left alone.
    if (generation != _generation) co_return;
    // The normaliser is moved out so _release does not clear it and finish can still see a
    // leftover partial frame; the listener is emptied so nothing more is delivered.
    auto normalizer = std::move(_normalizer);
    _listener = {};
    _release();
    if (normalizer) normalizer->finish();  // a partial frame left: FormatError
}

QCoro::Task<void> DeviceVoiceRecorder::cancel() {
    ++_generation;
    _listener = {};
    _release();
    co_return;
}

void DeviceVoiceRecorder::dispose() {
    _disposed = true;
    ++_generation;
    _listener = {};
    _release();
}

// The normaliser is cleared before it is dropped; the source is disconnected from this object
// before stop, so a StoppedState it emits never reaches _deviceStopped, and _io is cleared so a
// late readyRead reads nothing.
void DeviceVoiceRecorder::_release() {
    if (_normalizer) {
        _normalizer->clear();
        _normalizer.reset();
    }
    if (_source != nullptr) {
        QAudioSource* source = std::exchange(_source, nullptr);
        _io = nullptr;
        source->disconnect(this);
        source->stop();
        source->deleteLater();
    }
}

}  // namespace hushwren
