#include "services/voice/local_voice_processor.h"

#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "services/voice/voice_cancelled.h"
#include "services/voice/voice_effect.h"

namespace hushwren {
namespace {

constexpr const char* kProcessingFailed = "变声处理失败，请重新录制";

}  // namespace

// A transferable buffer: audio bytes that move from owner to owner and are zeroed by the last
// one, however it lets go of them.
class LocalVoiceProcessor::AudioBuffer {
public:
    AudioBuffer() = default;
    explicit AudioBuffer(Bytes bytes) : _bytes(std::move(bytes)) {}
    AudioBuffer(AudioBuffer&& other) noexcept : _bytes(std::exchange(other._bytes, {})) {}
    AudioBuffer& operator=(AudioBuffer&& other) noexcept {
        if (this != &other) {
            secureZero(_bytes);
            _bytes = std::exchange(other._bytes, {});
        }
        return *this;
    }
    AudioBuffer(const AudioBuffer&) = delete;
    AudioBuffer& operator=(const AudioBuffer&) = delete;
    ~AudioBuffer() { secureZero(_bytes); }

    [[nodiscard]] ByteView view() const { return _bytes; }
    Bytes take() { return std::exchange(_bytes, {}); }

private:
    Bytes _bytes;
};

// What a worker sends back: the WAV, or only the fact that it failed.
struct LocalVoiceProcessor::Reply {
    bool ok = false;
    AudioBuffer wav;
};

// Control of one worker thread. A stopped worker drops its result instead of replying; the
// thread itself is detached and ends on its own.
struct LocalVoiceProcessor::Worker {
    std::atomic<bool> stopped{false};
    void stop() { stopped = true; }
};

// The reply channel of one run. The worker sends from its own thread; the reply is delivered on
// the processor's thread to the listener, unless the port was closed in between.
struct LocalVoiceProcessor::Port : std::enable_shared_from_this<Port> {
    explicit Port(QObject* receiver) : receiver(receiver) {}

    void send(std::shared_ptr<Reply> reply) {
        std::lock_guard lock(mutex);
        if (closed) return;
        QMetaObject::invokeMethod(
            receiver, [port = shared_from_this(), reply = std::move(reply)] { port->deliver(*reply); },
            Qt::QueuedConnection);
    }

    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        listener = nullptr;
    }

    void deliver(Reply& reply) {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
        }
        if (listener) listener(reply);
    }

    std::mutex mutex;
    QObject* receiver;  // alive while the port is open: the processor closes its port before it dies
    bool closed = false;
    std::function<void(Reply&)> listener;  // processor's thread only
};

// The completion the caller waits on: completed or failed once, later attempts are ignored.
// The waiting coroutine is resumed from the event loop.
struct LocalVoiceProcessor::Pending {
    void complete(AudioBuffer result) {
        if (done) return;
        done = true;
        wav = std::move(result);
        wake();
    }

    void fail(std::exception_ptr failure) {
        if (done) return;
        done = true;
        error = std::move(failure);
        wake();
    }

    void wake() {
        if (!waiter) return;
        QTimer::singleShot(0, [handle = std::exchange(waiter, {})] { handle.resume(); });
    }

    bool done = false;
    AudioBuffer wav;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
};

namespace {

// Holds a plain pointer: the caller keeps the completion alive across the wait (and g++ 12 may
// destroy a co_await operand with a non-trivial destructor twice).
template <typename PendingT>
struct PendingAwaiter {
    PendingT* pending;

    [[nodiscard]] bool await_ready() const noexcept { return pending->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { pending->waiter = handle; }
    Bytes await_resume() {
        if (pending->error) std::rethrow_exception(pending->error);
        return pending->wav.take();
    }
};

}  // namespace

LocalVoiceProcessor::LocalVoiceProcessor(QObject* parent)
    : LocalVoiceProcessor([] { return chooseVoiceShift(); }, &transformVoicePcm, parent) {}

LocalVoiceProcessor::LocalVoiceProcessor(ShiftSource chooseShift, Transform transform, QObject* parent)
    : QObject(parent), _chooseShift(std::move(chooseShift)), _transform(std::move(transform)) {}

LocalVoiceProcessor::~LocalVoiceProcessor() { cancel(); }

QCoro::Task<Bytes> LocalVoiceProcessor::process(Bytes& pcm) {
    // From here on the recording is ours; no copy stays with the caller.
    AudioBuffer taken(std::exchange(pcm, {}));
    return _run(std::move(taken));
}

QCoro::Task<Bytes> LocalVoiceProcessor::_run(AudioBuffer pcm) {
    cancel();
    const std::uint64_t id = _runId;
    auto pending = std::make_shared<Pending>();
    auto port = std::make_shared<Port>(this);
    _pending = pending;
    _port = port;
    port->listener = [pending](Reply& reply) {
        if (reply.ok) {
            pending->complete(std::move(reply.wav));
        } else {
            pending->fail(std::make_exception_ptr(FormatError(kProcessingFailed)));
        }
    };

    try {
        const double shift = _chooseShift();
        auto worker = std::make_shared<Worker>();
        ++*_runningWorkers;
        try {
            std::thread thread([port, worker, shift, pcm = std::move(pcm), transform = _transform,
                                running = _runningWorkers]() mutable {
                auto reply = std::make_shared<Reply>();
                try {
                    reply->wav = AudioBuffer(transform(pcm.view(), shift));
                    reply->ok = true;
                } catch (...) {
                    reply->ok = false;
                }
                pcm = AudioBuffer();  // zeroes the input
                try {
                    if (!worker->stopped) port->send(std::move(reply));
                } catch (...) {
                }
                reply.reset();
                --*running;
            });
            thread.detach();
        } catch (...) {
            --*_runningWorkers;
            throw;
        }
        if (_runId == id) {
            _worker = worker;
        } else {
            worker->stop();
        }
    } catch (...) {
        pending->fail(std::current_exception());
    }

    QPointer<LocalVoiceProcessor> self(this);
    std::exception_ptr error;
    Bytes wav;
    try {
        wav = co_await PendingAwaiter<Pending>{pending.get()};
    } catch (...) {
        error = std::current_exception();
    }
    port->close();
    if (self && self->_runId == id) {
        if (self->_worker) self->_worker->stop();
        self->_worker.reset();
        self->_port.reset();
        self->_pending.reset();
    }
    if (error) std::rethrow_exception(error);
    co_return std::move(wav);  // moved, so no copy of the WAV stays in this frame
}

void LocalVoiceProcessor::cancel() {
    ++_runId;
    if (_worker) _worker->stop();
    if (_port) _port->close();
    if (_pending) _pending->fail(std::make_exception_ptr(VoiceCancelled()));
    _worker.reset();
    _port.reset();
    _pending.reset();
}

}  // namespace hushwren
