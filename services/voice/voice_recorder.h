// The recorder as VoiceCapture drives it: permission, a stream of mono 16 kHz PCM16 chunks, stop,
// cancel and dispose. DeviceVoiceRecorder is the platform's; tests drive VoiceCapture with their
// own. Calls come one at a time (VoiceCapture serialises them).
#pragma once

#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"

namespace hushwren {

class VoiceRecorder {
public:
    // Where the stream goes. A chunk belongs to the recorder: the listener copies what it keeps,
    // and the recorder zeroes the chunk when the call returns.
    struct Listener {
        std::function<void(const Bytes& chunk)> chunk;
        std::function<void(std::exception_ptr error)> error;  // the stream failed; nothing follows
        std::function<void()> end;                            // the device stopped on its own
    };

    virtual ~VoiceRecorder() = default;

    virtual QCoro::Task<bool> hasPermission() = 0;
    // Starts the device; chunks follow. A FormatError names a device format that cannot be used;
    // any other failure means the microphone could not be started.
    virtual QCoro::Task<void> start(Listener listener) = 0;
    // Stops the device after delivering what it has recorded; raises FormatError when the stream
    // ended in the middle of a sample frame.
    virtual QCoro::Task<void> stop() = 0;
    // Stops the device and drops whatever it still holds; nothing more is delivered.
    virtual QCoro::Task<void> cancel() = 0;
    virtual void dispose() = 0;
};

}  // namespace hushwren
