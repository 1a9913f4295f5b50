// The recording state machine with a scripted recorder (and the real effect worker): the way to a
// ready WAV, every failure ending in idle with its sentence, the 30-second and full-buffer limits,
// stale work of an older recording dropped, recorder calls never overlapping, buffers zeroed.
// The last test uses the real device recorder with no sound server at all.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoroTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/errors.h"
#include "services/voice/device_voice_recorder.h"
#include "services/voice/local_voice_processor.h"
#include "services/voice/voice_capture.h"
#include "services/voice/voice_effect.h"
#include "services/voice/voice_wav.h"
#include "tests/support/await_task.h"
#include "voice_audio_support.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

using State = VoiceCapture::State;
using testing::await;
using testing::spinUntil;

// A recorder driven by the test. Every call takes a little while, so that overlapping calls
// would show.
class ScriptedRecorder : public VoiceRecorder {
public:
    // Answers at once, without _call, so it does not take part in the overlap count.
    QCoro::Task<bool> hasPermission() override { co_return permission; }
    QCoro::Task<void> start(Listener l) override {
        // Each call takes time first; starts is counted even when the start then fails, and the
        // listener is kept only after a successful start.
        co_await _call();
        ++starts;
        if (startFailure) std::rethrow_exception(startFailure);
        listener = std::move(l);
    }
    QCoro::Task<void> stop() override {
        co_await _call();
        ++stops;
        if (stopFailure) std::rethrow_exception(stopFailure);
    }
    QCoro::Task<void> cancel() override {
        co_await _call();
        // Dropping the listener makes later deliver() calls reach nothing.
        ++cancels;
        listener = {};
    }
    void dispose() override { ++disposes; }

    // Delivers a chunk as the device would (and zeroes it afterwards).
    void deliver(Bytes chunk) {
        // The chunk is zeroed after the listener returns, so a capture that kept the caller's
        // bytes instead of copying them would end up with zeros.
        if (listener.chunk) listener.chunk(chunk);
        secureZero(chunk);
    }

    bool permission = true;
    std::exception_ptr startFailure;
    std::exception_ptr stopFailure;
    Listener listener;
    int starts = 0, stops = 0, cancels = 0, disposes = 0;
    // mostRunning above 1 means two recorder calls were in progress at the same time.
    int running = 0, mostRunning = 0;

private:
    // Suspends for 5 ms on the event loop, so calls that overlap hold running above 1.
    QCoro::Task<void> _call() {
        mostRunning = std::max(mostRunning, ++running);
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        --running;
    }
};

// The effect, held at a gate until the test opens it.
struct HeldEffect {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::atomic<bool> entered{false};

    // Runs on the effect worker thread: it sets entered, blocks until release(), then applies the
    // real transform.
    LocalVoiceProcessor::Transform transform() {
        return [this](ByteView pcm, double shift) {
            entered = true;
            std::unique_lock lock(mutex);
            changed.wait(lock, [this] { return open; });
            return transformVoicePcm(pcm, shift);
        };
    }
    // open is set under the lock before waking, so a waiter cannot miss the release.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// True for an empty view.
bool allZero(ByteView bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

class VoiceCaptureTest : public ::testing::Test {
protected:
    // Each call replaces the previous capture and recorder; recorder stays a raw pointer to the
    // one the capture now owns. The default processor applies the real effect with a shift of 4.0.
    void make(std::chrono::milliseconds limit = VoiceCapture::kLimit,
              std::unique_ptr<LocalVoiceProcessor> processor = nullptr) {
        auto owned = std::make_unique<ScriptedRecorder>();
        recorder = owned.get();
        if (!processor) processor = std::make_unique<LocalVoiceProcessor>([] { return 4.0; }, &transformVoicePcm);
        capture = std::make_unique<VoiceCapture>(std::move(owned), std::move(processor), limit);
        QObject::connect(capture.get(), &VoiceCapture::changed, [this] { ++notifications; });
    }

    void startRecording() {
        await(capture->start());
        ASSERT_EQ(capture->state(), State::Recording) << capture->message().toStdString();
    }

    // The state once the capture has settled in idle or ready.
    State settle() {
        // When neither state is reached, spinUntil returns false and the test fails here,
        // returning the state as it stands.
        EXPECT_TRUE(spinUntil([&] { return capture->state() == State::Idle || capture->state() == State::Ready; }));
        return capture->state();
    }

    ScriptedRecorder* recorder = nullptr;
    std::unique_ptr<VoiceCapture> capture;
    int notifications = 0;
};

TEST_F(VoiceCaptureTest, ARecordingBecomesADisguisedWav) {
    make();
    startRecording();
    EXPECT_TRUE(capture->accepting());
    const Bytes speech = test::tonePcm(220, 16000, 0.5);
    // Delivered in 3200-byte chunks, the last one possibly shorter; one second of 16 kHz PCM16
    // adds up to 1000 ms.
    for (std::size_t at = 0; at < speech.size(); at += 3200) {
        recorder->deliver(Bytes(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                speech.begin() + static_cast<std::ptrdiff_t>(std::min(at + 3200, speech.size()))));
    }
    EXPECT_EQ(capture->elapsedMs(), 1000);
    EXPECT_NEAR(capture->level(), 0.5, 0.01);

    await(capture->finish());
    ASSERT_EQ(capture->state(), State::Ready) << capture->message().toStdString();
    // The WAV is the recorded PCM passed through the effect with the processor's shift of 4.0.
    EXPECT_EQ(capture->wav(), transformVoicePcm(speech, 4.0));
    EXPECT_EQ(voiceWavDurationMs(capture->wav()), 1000);
    EXPECT_TRUE(allZero(capture->buffer())) << "the recording buffer is zeroed once copied";
    EXPECT_EQ(recorder->stops, 1);

    // Sent or discarded, the composer cancels: the WAV is gone.
    await(capture->cancel());
    EXPECT_EQ(capture->state(), State::Idle);
    EXPECT_FALSE(capture->hasWav());
    EXPECT_FALSE(capture->hasMessage());
    EXPECT_EQ(recorder->mostRunning, 1) << "calls into the recorder never overlap";
}

TEST_F(VoiceCaptureTest, EveryFailureEndsInIdleWithItsSentence) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRecorder&)> before;                 // before start
        std::function<void(ScriptedRecorder&, VoiceCapture&)> during;  // while recording
        const char* message;
    };
    // n bytes of PCM16 are n / 2 samples; finish() is started but not awaited, and settle() waits
    // for the result.
    const auto recordBytes = [](std::size_t n) {
        return [n](ScriptedRecorder& r, VoiceCapture& c) {
            r.deliver(test::tonePcm(300, n / 2));
            c.finish();
        };
    };
    const Case cases[] = {
        {"permission refused", [](ScriptedRecorder& r) { r.permission = false; }, nullptr,
         "需要麦克风权限才能录制变声语音，可在系统设置中开启"},
        {"no device", [](ScriptedRecorder& r) { r.startFailure = std::make_exception_ptr(std::runtime_error("none")); },
         nullptr, "无法启动麦克风，请检查系统权限"},
        {"unusable device format",
         [](ScriptedRecorder& r) {
             r.startFailure = std::make_exception_ptr(FormatError("录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备"));
         },
         nullptr, "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备"},
        {"stream failure", nullptr,
         [](ScriptedRecorder& r, VoiceCapture&) { r.listener.error(std::make_exception_ptr(std::runtime_error("x"))); },
         "录音中断，请重新录制"},
        {"format changed while recording", nullptr,
         [](ScriptedRecorder& r, VoiceCapture&) {
             r.listener.error(std::make_exception_ptr(FormatError("录音过程中输入格式发生变化，请重新录制")));
         },
         "录音过程中输入格式发生变化，请重新录制"},
        {"device stopped", nullptr, [](ScriptedRecorder& r, VoiceCapture&) { r.listener.end(); },
         "录音设备已停止，请重新录制"},
        {"0.05 seconds", nullptr, recordBytes(1600), "录音太短，请至少说一句话后再停止"},
        {"a partial frame at the end",
         [](ScriptedRecorder& r) { r.stopFailure = std::make_exception_ptr(FormatError("录音数据不完整，请重新录制")); },
         recordBytes(32000), "录音数据不完整，请重新录制"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make();
        if (c.before) c.before(*recorder);
        await(capture->start());
        if (c.during) {
            ASSERT_EQ(capture->state(), State::Recording);
            c.during(*recorder, *capture);
        }
        EXPECT_EQ(settle(), State::Idle);
        EXPECT_EQ(capture->message().toStdString(), c.message);
        EXPECT_FALSE(capture->accepting());
        EXPECT_TRUE(allZero(capture->buffer()));
        // After each failure no recorder call may still be running.
        EXPECT_TRUE(spinUntil([&] { return recorder->running == 0; }));
    }
}

TEST_F(VoiceCaptureTest, RecordingStopsAtTheLimitOrAFullBuffer) {
    // With a 200 ms limit, a single 500 ms chunk arrives at once; the timer finishes the
    // recording, and the WAV keeps the whole chunk.
    make(std::chrono::milliseconds(200));
    startRecording();
    recorder->deliver(test::tonePcm(300, 8000));
    EXPECT_EQ(settle(), State::Ready) << "the limit timer finishes the recording";
    EXPECT_EQ(voiceWavDurationMs(capture->wav()), 500);

    make();
    startRecording();
    const Bytes second = test::tonePcm(300, 16000);
    // 29 one-second chunks fill 29 of the 30 seconds, and recording goes on.
    for (int i = 0; i < 29; ++i) recorder->deliver(second);
    EXPECT_EQ(capture->state(), State::Recording);
    recorder->deliver(test::tonePcm(300, 24000));  // 1.5 s more than fits
    // Only the first second of the 1.5 s chunk fits; the buffer is then full, at 30000 ms, which
    // finishes the recording.
    EXPECT_EQ(capture->filled(), VoiceCapture::kBufferBytes);
    EXPECT_EQ(capture->elapsedMs(), 30000);
    EXPECT_EQ(settle(), State::Ready);
    EXPECT_EQ(voiceWavDurationMs(capture->wav()), 30000);
}

TEST_F(VoiceCaptureTest, CancellingWhileProcessingDropsTheEffectResult) {
    HeldEffect effect;
    make(VoiceCapture::kLimit, std::make_unique<LocalVoiceProcessor>([] { return 4.0; }, effect.transform()));
    startRecording();
    recorder->deliver(test::tonePcm(300, 16000));
    auto finishing = capture->finish();
    // Waits until the worker thread is inside the effect, so the cancel below arrives in the
    // middle of processing.
    ASSERT_TRUE(spinUntil([&] { return effect.entered.load(); }));
    EXPECT_EQ(capture->state(), State::Processing);
    await(capture->start());  // ignored while processing
    EXPECT_EQ(capture->state(), State::Processing);
    EXPECT_EQ(recorder->starts, 1);

    const auto id = capture->recordingId();
    auto cancelling = capture->cancel();
    effect.release();
    await(std::move(finishing));
    await(std::move(cancelling));
    EXPECT_EQ(capture->state(), State::Idle);
    EXPECT_FALSE(capture->hasWav());
    // A cancel moves to a new recording id, which is how the late effect result is recognised as
    // stale and dropped.
    EXPECT_GT(capture->recordingId(), id);

    // A new recording waits for the cancellation's clean-up; the recorder never sees overlapping calls.
    auto again = capture->cancel();
    await(capture->start());
    EXPECT_EQ(capture->state(), State::Recording);
    EXPECT_EQ(recorder->cancels, 2);
    EXPECT_EQ(recorder->mostRunning, 1);
    await(std::move(again));
}

TEST_F(VoiceCaptureTest, ChunksOfAnOlderRecordingAreDropped) {
    make();
    startRecording();
    // A copy of the first recording's listener, used after a new recording has started.
    const auto staleListener = recorder->listener;
    await(capture->cancel());
    startRecording();
    Bytes stale = test::tonePcm(300, 1600);
    staleListener.chunk(stale);
    staleListener.end();
    // Neither the stale chunk nor the stale end reaches the current recording.
    EXPECT_EQ(capture->filled(), 0u);
    EXPECT_EQ(capture->state(), State::Recording);
}

TEST_F(VoiceCaptureTest, DisposeCancelsAndGoesQuiet) {
    make();
    startRecording();
    recorder->deliver(test::tonePcm(300, 1600));
    const int before = notifications;
    capture->dispose();
    EXPECT_TRUE(capture->disposed());
    // The buffer is zeroed within dispose() itself, while the recorder's cancel and dispose follow
    // asynchronously.
    EXPECT_TRUE(allZero(capture->buffer()));
    ASSERT_TRUE(spinUntil([&] { return recorder->disposes == 1; }));
    EXPECT_EQ(recorder->cancels, 1);
    // A start after dispose() does nothing and emits no change.
    await(capture->start());
    EXPECT_EQ(capture->state(), State::Idle);
    EXPECT_EQ(notifications, before);
}

// Run with PULSE_SERVER naming a socket that does not exist: there is no sound server, so no input
// device either.
TEST(DeviceVoiceRecorder, WithoutAnInputDeviceTheMicrophoneCannotStart) {
    // A default-constructed capture; with no sound server its start ends in idle with the sentence
    // for a microphone that cannot start.
    VoiceCapture capture;
    await(capture.start());
    EXPECT_EQ(capture.state(), State::Idle);
    EXPECT_EQ(capture.message().toStdString(), "无法启动麦克风，请检查系统权限");
}

}  // namespace
}  // namespace hushwren
