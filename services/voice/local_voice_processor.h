// Runs the voice effect off the UI thread. Each process() starts its own worker thread and hands
// it the recording by ownership; the WAV comes back the same way through a reply port that
// belongs to that run alone. Guarantees:
// - one run at a time: process() and cancel() supersede the previous run, which ends with
//   VoiceCancelled; a reply that arrives for a superseded run is dropped;
// - every failure inside the worker becomes FormatError "变声处理失败，请重新录制";
// - no copy of the audio outlives its use: the caller's buffer is emptied at once, and every
//   buffer that held raw or processed audio (in the worker, in transit, in a dropped reply) is
//   zeroed;
// - completions resume the waiting coroutine from the event loop, never from inside cancel().
// Lives on a thread with an event loop (the UI thread); not to be shared across threads.
#pragma once

#include <QObject>
#include <QCoroTask>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/bytes.h"

namespace hushwren {

class LocalVoiceProcessor : public QObject {
    Q_OBJECT

public:
    // The shift in semitones for a run (default: chooseVoiceShift, from the secure generator).
    using ShiftSource = std::function<double()>;
    // The effect itself, called on the worker (default: transformVoicePcm).
    using Transform = std::function<Bytes(ByteView pcm, double semitones)>;

    explicit LocalVoiceProcessor(QObject* parent = nullptr);
    LocalVoiceProcessor(ShiftSource chooseShift, Transform transform, QObject* parent = nullptr);
    ~LocalVoiceProcessor() override;

    // Takes the recording out of pcm (left empty) and returns the effect's WAV. Ends with
    // VoiceCancelled when superseded, with FormatError "变声处理失败，请重新录制" when the worker
    // fails, or with the error that kept the worker from starting.
    QCoro::Task<Bytes> process(Bytes& pcm);

    // Abandons the running effect, if any; its caller receives VoiceCancelled.
    void cancel();

    [[nodiscard]] std::uint64_t runId() const { return _runId; }
    // Worker threads of this processor, current or abandoned, that have not yet exited.
    [[nodiscard]] int runningWorkers() const { return _runningWorkers->load(); }

private:
    class AudioBuffer;
    struct Reply;
    struct Worker;
    struct Port;
    struct Pending;

    QCoro::Task<Bytes> _run(AudioBuffer pcm);

    ShiftSource _chooseShift;
    Transform _transform;
    std::shared_ptr<Worker> _worker;
    std::shared_ptr<Port> _port;
    std::shared_ptr<Pending> _pending;
    std::uint64_t _runId = 0;
    std::shared_ptr<std::atomic<int>> _runningWorkers = std::make_shared<std::atomic<int>>(0);
};

}  // namespace hushwren
