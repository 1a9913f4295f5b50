/*
 * Runs one voice message from microphone to effect WAV as a state machine: Idle or Ready, then
 * Starting, Recording, Processing, and Ready or back to Idle with a message. Device chunks are
 * copied into the fixed _buffer until the limit timer, a full buffer or the caller calls finish,
 * which stops the device, hands a copy of the PCM to the processor and keeps the checked WAV.
 * _recordingId is the generation: every callback and every resumed coroutine compares its id with
 * it and gives up when superseded. Device calls go through _nativeQueue, and cancel defers the
 * device cancel to _cleanups, which start waits on first.
 */
#include "services/voice/voice_capture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <QPointer>

#include "core/errors.h"
#include "services/voice/device_voice_recorder.h"
#include "services/voice/local_voice_processor.h"
#include "services/voice/voice_cancelled.h"
#include "services/voice/voice_wav.h"

namespace hushwren {
namespace {

const Bytes& noWav() {
    static const Bytes empty;
    return empty;
}

// The largest absolute sample of mono PCM16, as a fraction of full scale.
double peakOf(const Bytes& pcm) {
    // A trailing odd byte is skipped; the bytes 0x00 0x80 read as -32768, whose magnitude 32768
    // gives a level of 1.0.
    int peak = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return std::min(1.0, peak / 32768.0);
}

}  // namespace

VoiceCapture::VoiceCapture(QObject* parent)
    : VoiceCapture(std::make_unique<DeviceVoiceRecorder>(), std::make_unique<LocalVoiceProcessor>(), kLimit, parent) {}

VoiceCapture::VoiceCapture(std::unique_ptr<VoiceRecorder> recorder, std::unique_ptr<LocalVoiceProcessor> processor,
                           std::chrono::milliseconds limit, QObject* parent)
    : QObject(parent), _recorder(std::move(recorder)), _processor(std::move(processor)), _buffer(kBufferBytes) {
    // The timer fires once per recording; finish ignores it unless the state is still Recording.
    _limitTimer.setSingleShot(true);
    _limitTimer.setInterval(limit);
    connect(&_limitTimer, &QTimer::timeout, this, [this] { finish(); });
}

VoiceCapture::~VoiceCapture() {
    _disposed = true;
    // Raising the id and muting the subscription make any callback or coroutine still in flight
    // drop its result.
    ++_recordingId;
    if (_subscription) *_subscription = false;
    _processor->cancel();
    _recorder->dispose();
    _clearBuffers();
}

const Bytes& VoiceCapture::wav() const { return _wav ? *_wav : noWav(); }

QCoro::Task<void> VoiceCapture::start() {
    if (_disposed || _state == State::Starting || _state == State::Recording || _state == State::Processing) co_return;
    const std::uint64_t id = ++_recordingId;
    QPointer<VoiceCapture> self(this);
    auto nothing = []() -> QCoro::Task<void> { co_return; };
    // The empty task passes through _cleanups so this start goes on only after _cleanups gets to
    // it; the id and disposal are rechecked since a cancel or another start may have come
    // meanwhile.
    co_await _cleanups.run(nothing);
    if (!self || _disposed || id != _recordingId) co_return;

    _clearBuffers();
    _message.reset();
    _state = State::Starting;
    _notify();
    try {
        const bool allowed = co_await _recorder->hasPermission();
        if (!self) co_return;
        if (!allowed) throw FormatError(kPermissionMessage);
        if (id != _recordingId) co_return;

        // The shared flag lets callbacks be muted without reaching the recorder; each callback
        // also checks that this object still exists.
        auto subscription = std::make_shared<bool>(true);
        VoiceRecorder::Listener listener;
        listener.chunk = [self, id, subscription](const Bytes& chunk) {
            if (self && *subscription) self->_chunk(id, chunk);
        };
        listener.error = [self, id, subscription](std::exception_ptr error) {
            if (self && *subscription) self->_streamError(id, error);
        };
        listener.end = [self, id, subscription] {
            if (self && *subscription) self->_streamEnd(id);
        };
        auto startDevice = [self, id, listener = std::move(listener)]() mutable -> QCoro::Task<void> {
            // The id is checked again when the queue actually runs the start; the resulting
            // VoiceCancelled is swallowed below.
            if (!self || id != self->_recordingId) throw VoiceCancelled();
            return self->_recorder->start(std::move(listener));
        };
        co_await _nativeQueue.run(std::move(startDevice));
        // Superseded while the device was starting: its callbacks are muted and this run ends
        // quietly.
        if (!self || id != _recordingId) {
            *subscription = false;
            co_return;
        }
        _subscription = subscription;
        _state = State::Recording;
        _accepting = true;
        _limitTimer.start();
        _notify();
    } catch (const VoiceCancelled&) {
    } catch (...) {
        if (self) _failed(id, std::current_exception(), kStartFailedMessage);
    }
}

void VoiceCapture::_chunk(std::uint64_t id, const Bytes& chunk) {
    if (id != _recordingId || !_accepting) return;
    // Bytes beyond the buffer's room are dropped; elapsed time counts 32,000 bytes per second, so
    // 48,000 filled bytes show 1,500 ms.
    const std::size_t room = _buffer.size() - _filled;
    const std::size_t taken = std::min(room, chunk.size());
    std::memcpy(_buffer.data() + _filled, chunk.data(), taken);
    _filled += taken;
    _elapsedMs = static_cast<int>(_filled * 1000 / 32000);
    _level = peakOf(chunk);
    _notify();
    // A full buffer ends the recording just as the limit timer does.
    if (_filled == _buffer.size()) finish();
}

void VoiceCapture::_streamError(std::uint64_t id, std::exception_ptr error) {
    if (id != _recordingId || _disposed) return;
    _failed(id, error, kInterruptedMessage);
}

void VoiceCapture::_streamEnd(std::uint64_t id) {
    if (id != _recordingId || _disposed || _state != State::Recording) return;
    // The device ending on its own during recording discards the take with a message rather than
    // processing it.
    cancel(QString::fromUtf8(kDeviceStoppedMessage));
}

QCoro::Task<void> VoiceCapture::finish() {
    if (_state != State::Recording || _disposed) co_return;
    const std::uint64_t id = _recordingId;
    QPointer<VoiceCapture> self(this);
    _limitTimer.stop();
    // The state leaves Recording before anything is awaited, so a second finish from the timer or
    // a full buffer returns at the first check.
    _state = State::Processing;
    _level = 0;
    _notify();
    try {
        auto stopDevice = [self]() -> QCoro::Task<void> {
            if (!self) throw VoiceCancelled();
            return self->_recorder->stop();
        };
        co_await _nativeQueue.run(std::move(stopDevice));
        if (!self || id != _recordingId) co_return;
        // Chunks are still accepted until the device has stopped, because stopping may flush its
        // last bytes into _chunk.
        _accepting = false;
        if (auto subscription = std::exchange(_subscription, nullptr)) *subscription = false;

        // Fewer than kMinimumBytes or an odd count cannot be whole PCM16 samples of a usable
        // length, and the FormatError's text becomes the shown message.
        if (_filled < kMinimumBytes || _filled % 2 != 0) throw FormatError(kTooShortMessage);
        // Copying out and zeroing _buffer leaves pcm as the only holder of the audio.
        Bytes pcm(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(_filled));
        secureZero(_buffer);
        _filled = 0;
        Bytes wav = co_await _processor->process(pcm);  // takes (and zeroes) the copy
        // A WAV that arrives for a superseded or disposed capture is zeroed and thrown away.
        if (!self || id != _recordingId || _disposed) {
            secureZero(wav);
            co_return;
        }
        try {
            voiceWavDurationMs(wav);
        } catch (...) {
            // A WAV that fails the duration check is zeroed before the error reaches _failed.
            secureZero(wav);
            throw;
        }
        _wav = std::move(wav);
        _state = State::Ready;
        _notify();
    } catch (const VoiceCancelled&) {
    } catch (...) {
        if (self) _failed(id, std::current_exception(), kEffectFailedMessage);
    }
}

QCoro::Task<void> VoiceCapture::cancel(std::optional<QString> message) {
    // The visible reset happens at once; only the device cancel waits in _cleanups, and the
    // returned task lets dispose await it.
    ++_recordingId;
    _limitTimer.stop();
    _accepting = false;
    _processor->cancel();
    _clearBuffers();
    _state = State::Idle;
    _message = std::move(message);
    _level = 0;
    auto subscription = std::exchange(_subscription, nullptr);
    _notify();
    return _cleanups.run([self = QPointer<VoiceCapture>(this), subscription]() -> QCoro::Task<void> {
        if (self) {
            try {
                auto cancelDevice = [self]() -> QCoro::Task<void> {
                    // With the capture gone there is nothing to cancel, so an already finished
                    // task is returned.
                    if (!self) return []() -> QCoro::Task<void> { co_return; }();
                    return self->_recorder->cancel();
                };
                co_await self->_nativeQueue.run(std::move(cancelDevice));
            } catch (...) {
            }
        }
        if (subscription) *subscription = false;
    });
}

void VoiceCapture::dispose() {
    if (_disposed) return;
    _disposed = true;
    // _disposed is set first so cancel emits no change, and the recorder is disposed only after
    // the queued device cancel has run.
    [](QPointer<VoiceCapture> self, QCoro::Task<void> cancelling) -> QCoro::Task<void> {
        co_await cancelling;
        if (self) self->_recorder->dispose();
    }(QPointer<VoiceCapture>(this), cancel());
}

void VoiceCapture::_failed(std::uint64_t id, std::exception_ptr error, const char* otherwise) {
    if (id != _recordingId || _disposed) return;
    QString message = QString::fromUtf8(otherwise);
    // A FormatError's own text replaces the default message; any other failure shows otherwise.
    try {
        std::rethrow_exception(error);
    } catch (const FormatError& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
    }
    cancel(message);
}

void VoiceCapture::_clearBuffers() {
    // The whole buffer is zeroed regardless of _filled, and the WAV is zeroed before it is
    // dropped.
    secureZero(_buffer);
    _filled = 0;
    _elapsedMs = 0;
    if (_wav) {
        secureZero(*_wav);
        _wav.reset();
    }
}

void VoiceCapture::_notify() {
    if (!_disposed) Q_EMIT changed();
}

}  // namespace hushwren
