// The effect worker: results equal the effect itself, the caller's recording is taken at once,
// worker failures become one sentence, and a superseded, cancelled or orphaned run ends with
// VoiceCancelled while its late result goes nowhere.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "services/voice/local_voice_processor.h"
#include "services/voice/voice_cancelled.h"
#include "services/voice/voice_effect.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

// How a run ended.
struct Outcome {
    std::optional<Bytes> wav;
    bool cancelled = false;
    std::string formatError;
    std::string otherError;
};

QCoro::Task<Outcome> settle(QCoro::Task<Bytes> run) {
    Outcome outcome;
    try {
        outcome.wav = co_await std::move(run);
    } catch (const VoiceCancelled&) {
        outcome.cancelled = true;
    } catch (const FormatError& e) {
        outcome.formatError = e.what();
    } catch (const std::exception& e) {
        outcome.otherError = e.what();
    }
    co_return outcome;
}

// Runs the event loop until done() holds, for at most five seconds.
bool spinUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

Outcome finish(QCoro::Task<Outcome>& task) {
    if (!spinUntil([&] { return task.isReady(); })) {
        ADD_FAILURE() << "run did not end";
        return {};
    }
    return QCoro::waitFor(task);
}

// A gate the fake effect waits at, so that a test decides when a worker finishes.
class Gate {
public:
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

// A fake effect: waits at the gate of its run (runs are told apart by the recording's first
// byte), then returns "wav:" and the recording.
struct FakeEffect {
    Gate gates[4];
    std::atomic<int> calls{0};
    std::atomic<int> returned{0};  // the last thing a call touches

    LocalVoiceProcessor::Transform transform() {
        return [this](ByteView pcm, double) {
            ++calls;
            gates[pcm[0] % 4].wait();
            Bytes out = toBytes("wav:");
            out.insert(out.end(), pcm.begin(), pcm.end());
            ++returned;
            return out;
        };
    }
};

Bytes tagged(std::uint8_t run) { return Bytes{run, 0x11, 0x22, 0x33}; }

Bytes expectedWav(std::uint8_t run) {
    Bytes out = toBytes("wav:");
    const Bytes pcm = tagged(run);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
}

class LocalVoiceProcessorTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (Gate& gate : effect.gates) gate.open();
        EXPECT_TRUE(spinUntil([&] { return effect.returned == effect.calls; }));
        if (processor) {
            EXPECT_TRUE(spinUntil([&] { return processor->runningWorkers() == 0; }));
        }
    }

    FakeEffect effect;
    std::unique_ptr<LocalVoiceProcessor> processor =
        std::make_unique<LocalVoiceProcessor>([] { return 4.0; }, effect.transform());
};

TEST(LocalVoiceProcessor, ReturnsTheEffectOfTheRecordingWithTheChosenShift) {
    const Bytes recording = test::tonePcm(300, 8000);
    for (double shift : {-4.5, 3.25}) {
        LocalVoiceProcessor processor([shift] { return shift; }, &transformVoicePcm);
        Bytes pcm = recording;
        auto task = settle(processor.process(pcm));
        EXPECT_TRUE(pcm.empty());  // taken at once, before the worker has finished
        const Outcome outcome = finish(task);
        ASSERT_TRUE(outcome.wav.has_value()) << outcome.formatError << outcome.otherError;
        EXPECT_EQ(*outcome.wav, transformVoicePcm(recording, shift));
        EXPECT_TRUE(spinUntil([&] { return processor.runningWorkers() == 0; }));
    }
}

TEST(LocalVoiceProcessor, WorkerFailureBecomesOneSentence) {
    struct Case {
        const char* what;
        LocalVoiceProcessor::Transform transform;
        Bytes pcm;
    };
    const Case cases[] = {
        {"effect refuses a short recording", &transformVoicePcm, test::noisePcm(1000, 1)},
        {"effect throws something else", [](ByteView, double) -> Bytes { throw std::runtime_error("boom"); },
         test::noisePcm(2000, 2)},
        {"effect throws a non-exception", [](ByteView, double) -> Bytes { throw 42; }, test::noisePcm(2000, 3)},
    };
    for (const Case& c : cases) {
        LocalVoiceProcessor processor([] { return 3.0; }, c.transform);
        Bytes pcm = c.pcm;
        auto task = settle(processor.process(pcm));
        const Outcome outcome = finish(task);
        EXPECT_EQ(outcome.formatError, "变声处理失败，请重新录制") << c.what;
        EXPECT_TRUE(spinUntil([&] { return processor.runningWorkers() == 0; }));
    }
}

TEST(LocalVoiceProcessor, FailureToChooseTheShiftEndsTheRunWithThatError) {
    LocalVoiceProcessor processor([]() -> double { throw CryptoError("secure random generator failed"); },
                                  &transformVoicePcm);
    Bytes pcm = test::noisePcm(2000, 4);
    auto task = settle(processor.process(pcm));
    EXPECT_TRUE(pcm.empty());
    EXPECT_EQ(finish(task).otherError, "secure random generator failed");
    EXPECT_EQ(processor.runningWorkers(), 0);
}

TEST_F(LocalVoiceProcessorTest, NewRunSupersedesTheRunningOneAndItsLateResultIsDropped) {
    Bytes first = tagged(1);
    auto a = settle(processor->process(first));
    Bytes second = tagged(2);
    auto b = settle(processor->process(second));

    EXPECT_TRUE(finish(a).cancelled);
    // The abandoned worker finishes now; its result must not reach the new run.
    effect.gates[1].open();
    ASSERT_TRUE(spinUntil([&] { return processor->runningWorkers() == 1; }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(b.isReady());

    effect.gates[2].open();
    const Outcome outcome = finish(b);
    ASSERT_TRUE(outcome.wav.has_value());
    EXPECT_EQ(*outcome.wav, expectedWav(2));
    EXPECT_EQ(effect.calls.load(), 2);
}

TEST_F(LocalVoiceProcessorTest, CancelEndsTheRunAndTheNextRunWorks) {
    Bytes pcm = tagged(1);
    auto a = settle(processor->process(pcm));
    const std::uint64_t before = processor->runId();
    processor->cancel();
    EXPECT_EQ(processor->runId(), before + 1);
    EXPECT_FALSE(a.isReady());  // completions come from the event loop, not from inside cancel()
    EXPECT_TRUE(finish(a).cancelled);

    effect.gates[1].open();
    ASSERT_TRUE(spinUntil([&] { return processor->runningWorkers() == 0; }));
    QCoreApplication::processEvents();

    processor->cancel();  // nothing running: harmless
    Bytes again = tagged(3);
    effect.gates[3].open();
    auto b = settle(processor->process(again));
    const Outcome outcome = finish(b);
    ASSERT_TRUE(outcome.wav.has_value());
    EXPECT_EQ(*outcome.wav, expectedWav(3));
}

TEST_F(LocalVoiceProcessorTest, CancelAfterTheResultArrivedChangesNothing) {
    Bytes pcm = tagged(2);
    effect.gates[2].open();
    auto a = settle(processor->process(pcm));
    const Outcome outcome = finish(a);
    processor->cancel();
    ASSERT_TRUE(outcome.wav.has_value());
    EXPECT_EQ(*outcome.wav, expectedWav(2));
}

TEST_F(LocalVoiceProcessorTest, DestroyingTheProcessorCancelsItsRun) {
    Bytes pcm = tagged(1);
    auto a = settle(processor->process(pcm));
    EXPECT_EQ(processor->runningWorkers(), 1);
    processor.reset();
    EXPECT_TRUE(finish(a).cancelled);
    // The orphaned worker finishes and finds nobody to talk to.
    effect.gates[1].open();
    EXPECT_TRUE(spinUntil([&] { return effect.returned == 1; }));
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace hushwren
