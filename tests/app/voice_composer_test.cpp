// The voice composer's state machine, with a scripted recorder in place of the microphone, a cheap
// stand-in for the effect and a scripted preview player: the way from recording to a sent voice,
// the capture's failures shown as its sentences, the limits that stop a recording by themselves,
// the rule that only a previewed recording can be sent, failed and stale sends, leaving the window,
// closing, and the open-chat check in front of a real chat controller.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/errors.h"
#include "engine/chat_controller.h"
#include "services/connection/service_errors.h"
#include "services/store/memory_secret_backend.h"
#include "services/voice/local_voice_processor.h"
#include "services/voice/voice_cancelled.h"
#include "services/voice/voice_capture.h"
#include "services/voice/voice_pcm.h"
#include "services/voice/voice_wav.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "ui/app/controller_view.h"
#include "ui/app/voice_composer_model.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::runUntil;
using Phase = VoiceComposerModel::Phase;

// Waits (bounded) while a flag holds, from inside a coroutine.
QCoro::Task<void> whileHeld(const bool& held) {
    while (held) co_await QCoro::sleepFor(1ms);
}

// start sleeps a millisecond before counting or failing, so starting always finishes
// asynchronously. The listener is kept only after a successful start, so chunks delivered after a
// failed start or a cancel go nowhere.
class ScriptedRecorder : public VoiceRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return permission; }
    QCoro::Task<void> start(Listener l) override {
        co_await QCoro::sleepFor(1ms);
        ++starts;
        if (startFailure) std::rethrow_exception(startFailure);
        listener = std::move(l);
    }
    QCoro::Task<void> stop() override { co_return; }
    // Dropping the listener means later deliver calls reach nothing.
    QCoro::Task<void> cancel() override {
        ++cancels;
        listener = {};
        co_return;
    }
    void dispose() override {}

    // Makes a chunk of the given size and puts i % 64 into every second byte, so the audio is not
    // all zeros; the level checks depend on this. An odd final byte stays zero. The tests treat
    // 32000 bytes as one second: 16000 bytes gives 500 ms and 6400 bytes gives 200 ms.
    void deliver(std::size_t bytes) {
        Bytes chunk(bytes);
        for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) chunk[i + 1] = static_cast<std::uint8_t>(i % 64);
        if (listener.chunk) listener.chunk(chunk);
    }

    bool permission = true;
    std::exception_ptr startFailure;
    Listener listener;
    int starts = 0, cancels = 0;
};

// play copies the WAV and may throw before waiting on holdPlay, so a test can hold a preview that
// has started but is not yet playing. stop is counted first and then waits on holdStop, so a send
// that waits for the preview can be held.
class ScriptedPlayer : public VoicePreviewPlayer {
public:
    QCoro::Task<void> play(ByteView wav) override {
        played.assign(wav.begin(), wav.end());
        if (playFailure) std::rethrow_exception(playFailure);
        co_await whileHeld(holdPlay);
        playing_ = true;
        Q_EMIT playingChanged();
    }
    QCoro::Task<void> stop() override {
        ++stops;
        co_await whileHeld(holdStop);
        if (playing_) {
            playing_ = false;
            Q_EMIT playingChanged();
        }
    }
    void dispose() override { disposed = true; }
    [[nodiscard]] bool playing() const override { return playing_; }

    std::exception_ptr playFailure;
    bool holdPlay = false;
    bool holdStop = false;
    bool disposed = false;
    Bytes played;
    int stops = 0;

private:
    bool playing_ = false;
};

// The effect's stand-in: the recording itself as a WAV of the accepted form.
Bytes plainWav(ByteView pcm, double) {
    const auto samples = decodeVoicePcm(pcm);
    return encodeVoiceWav(samples);
}

// One call of the send action, with the WAV copied at the moment of the call.
struct SendCall {
    Bytes wav;
    QString storageId;
    QString replyTo;
};

class VoiceComposerTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }

    // Rebuilds the model with a fresh factory. Each time the model asks for parts, a new recorder
    // and player are made, the fixture pointers move to them, and recorderSetup is applied before
    // the capture takes the recorder over.
    void make(std::chrono::milliseconds limit = VoiceCapture::kLimit) {
        model = std::make_unique<VoiceComposerModel>();
        model->setPartsFactory([this, limit] {
            auto ownedRecorder = std::make_unique<ScriptedRecorder>();
            recorder = ownedRecorder.get();
            if (recorderSetup) recorderSetup(*recorder);
            auto ownedPlayer = std::make_unique<ScriptedPlayer>();
            player = ownedPlayer.get();
            VoiceComposerParts parts;
            parts.capture = std::make_unique<VoiceCapture>(
                std::move(ownedRecorder), std::make_unique<LocalVoiceProcessor>([] { return 4.0; }, &plainWav), limit);
            parts.player = std::move(ownedPlayer);
            return parts;
        });
        // Replaces the real send path, so sends only reach fakeSend.
        model->setSendAction([this](Bytes& wav, const QString& storageId, const QString& replyTo) {
            return fakeSend(wav, storageId, replyTo);
        });
        model->setStorageId(QStringLiteral("server|group"));
        model->setReplyTo(QStringLiteral("reply-target"));
    }

    // The call is recorded before the hold and before the scripted failure, so every attempt
    // counts, including failed ones. The WAV arrives by non-const reference, which is why it is
    // copied right away.
    QCoro::Task<void> fakeSend(Bytes& wav, QString storageId, QString replyTo) {
        sends.push_back({wav, storageId, replyTo});
        co_await whileHeld(holdSend);
        if (sendFailure) std::rethrow_exception(sendFailure);
    }

    void recordFor(std::size_t bytes) {
        await(model->runRecord());
        // A failed start prints the model's message instead of a bare phase mismatch.
        ASSERT_EQ(model->phase(), Phase::Recording) << model->message().toStdString();
        // Delivery happens only after Recording, because the recorder holds a listener only once
        // it has started.
        recorder->deliver(bytes);
    }

    // Records half a second and lets the effect finish.
    void recordReady() {
        recordFor(16000);
        await(model->runStop());
        // Waiting for Idle as well ends the wait as soon as processing fails, and the next assert
        // then shows the model's message.
        ASSERT_TRUE(runUntil([&] { return model->phase() == Phase::Ready || model->phase() == Phase::Idle; }, 20s));
        ASSERT_EQ(model->phase(), Phase::Ready) << model->message().toStdString();
    }

    std::function<void(ScriptedRecorder&)> recorderSetup;  // applied to each new recorder
    std::unique_ptr<VoiceComposerModel> model;
    ScriptedRecorder* recorder = nullptr;
    ScriptedPlayer* player = nullptr;
    std::vector<SendCall> sends;
    std::exception_ptr sendFailure;
    bool holdSend = false;
};

TEST_F(VoiceComposerTest, RecordsPreviewsAndSendsToTheGivenChat) {
    QSignalSpy sent(model.get(), &VoiceComposerModel::sent);
    QSignalSpy closed(model.get(), &VoiceComposerModel::closed);
    EXPECT_EQ(model->phase(), Phase::Idle);

    recordFor(16000);
    // 16000 bytes at 32000 bytes per second gives 500 ms.
    EXPECT_EQ(model->elapsedMs(), 500);
    EXPECT_GT(model->level(), 0.0);
    await(model->runStop());
    ASSERT_TRUE(runUntil([&] { return model->phase() == Phase::Ready; }, 20s));
    EXPECT_EQ(model->durationMs(), 500);
    EXPECT_FALSE(model->canSend()) << "not before a preview";
    // A send before any preview is refused, so the send action is never called.
    await(model->runSend());
    EXPECT_TRUE(sends.empty());

    await(model->runPreview());
    EXPECT_TRUE(model->previewed());
    EXPECT_TRUE(model->playing());
    EXPECT_EQ(player->played, model->capture()->wav());
    EXPECT_TRUE(model->canSend());
    // The copy is kept because the capture is discarded once the send succeeds.
    const Bytes recorded = model->capture()->wav();

    await(model->runSend());
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].wav, recorded);
    EXPECT_EQ(sends[0].storageId, QStringLiteral("server|group"));
    EXPECT_EQ(sends[0].replyTo, QStringLiteral("reply-target"));
    EXPECT_EQ(sent.count(), 1);
    EXPECT_EQ(closed.count(), 0);
    EXPECT_FALSE(model->playing()) << "the preview stops before sending";
    EXPECT_EQ(model->capture(), nullptr) << "the sheet's recording is discarded once sent";
    EXPECT_EQ(model->phase(), Phase::Idle);
    EXPECT_EQ(model->notice(), VoiceComposerModel::NoNotice);
}

TEST_F(VoiceComposerTest, CaptureFailuresShowTheirSentenceAndOfferRecordingAgain) {
    struct Case {
        const char* name;
        std::function<void(ScriptedRecorder&)> before;
        std::size_t bytes;  // recorded before stopping
        const char* sentence;
    };
    const Case cases[] = {
        {"permission refused", [](ScriptedRecorder& r) { r.permission = false; }, 0, VoiceCapture::kPermissionMessage},
        {"device does not start",
         [](ScriptedRecorder& r) { r.startFailure = std::make_exception_ptr(std::runtime_error("no device")); }, 0,
         VoiceCapture::kStartFailedMessage},
        {"unusable device format",
         [](ScriptedRecorder& r) {
             r.startFailure = std::make_exception_ptr(
                 FormatError("录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备"));
         },
         0, "录音设备不支持 16 kHz 单声道或双声道 PCM16，请更换输入设备"},
        {"0.05 seconds is too short", nullptr, 1600, VoiceCapture::kTooShortMessage},
    };
    // Each case sets recorderSetup and then rebuilds the model, so the scripted fault lands on a
    // new recorder.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorderSetup = c.before;
        make();
        await(model->runRecord());
        // Cases with zero bytes fail at permission or start, before any audio arrives. The short
        // case delivers 1600 bytes, which is 50 ms, and then stops.
        if (c.bytes > 0) {
            ASSERT_EQ(model->phase(), Phase::Recording);
            recorder->deliver(c.bytes);
            await(model->runStop());
        }
        ASSERT_TRUE(runUntil([&] { return model->phase() == Phase::Idle; }, 20s));
        // The format error's own text is expected to come through as the shown message.
        EXPECT_EQ(model->message(), QString::fromUtf8(c.sentence));
        EXPECT_EQ(model->notice(), VoiceComposerModel::NoNotice);

        // The record button is offered again and works once the cause is gone.
        recorder->permission = true;
        // The fault is cleared on the recorder the failed attempt used.
        recorder->startFailure = nullptr;
        await(model->runRecord());
        EXPECT_EQ(model->phase(), Phase::Recording);
        EXPECT_EQ(model->message(), QString()) << "a new recording clears the old reason";
    }
}

TEST_F(VoiceComposerTest, ARecordingStopsByItselfAtItsLimit) {
    // The limit's timer (shortened here), and the full 30-second buffer under the real limit.
    make(100ms);
    // The shortened timer stops the recording, and the duration is 200 ms: the 6400 bytes already
    // delivered, not the 100 ms limit.
    recordFor(6400);
    ASSERT_TRUE(runUntil([&] { return model->phase() == Phase::Ready; }, 20s)) << model->message().toStdString();
    EXPECT_EQ(model->durationMs(), 200);

    make();
    await(model->runRecord());
    // 30 chunks of 32000 bytes fill exactly 30 seconds, so the limit stops the recording at 30000
    // ms.
    for (int i = 0; i < 30; ++i) recorder->deliver(32000);
    recorder->deliver(32000);  // past the limit: dropped
    ASSERT_TRUE(runUntil([&] { return model->phase() == Phase::Ready; }, 20s)) << model->message().toStdString();
    EXPECT_EQ(model->durationMs(), 30000);
}

TEST_F(VoiceComposerTest, OnlyAStartedPreviewOfTheCurrentRecordingEnablesSending) {
    recordReady();

    // A preview that fails to start: the notice, and sending stays off.
    player->playFailure = std::make_exception_ptr(std::runtime_error("no sound server"));
    // A play that throws sets the preview notice and leaves the recording not previewed.
    await(model->runPreview());
    EXPECT_EQ(model->notice(), VoiceComposerModel::PreviewFailed);
    EXPECT_EQ(model->noticeSentence(), QString::fromUtf8(VoiceComposerModel::kPreviewFailedMessage));
    EXPECT_FALSE(model->canSend());

    // A superseded preview says nothing.
    player->playFailure = std::make_exception_ptr(VoiceCancelled());
    // A cancellation clears the earlier notice without setting a new one.
    await(model->runPreview());
    EXPECT_EQ(model->notice(), VoiceComposerModel::NoNotice);
    EXPECT_FALSE(model->canSend());

    // While a preview starts, neither a second preview nor the send button.
    player->playFailure = nullptr;
    player->holdPlay = true;
    // The task is kept unawaited, so the state while the preview is starting can be checked.
    auto previewing = model->runPreview();
    EXPECT_TRUE(model->previewing());
    EXPECT_FALSE(model->canPreview());
    EXPECT_FALSE(model->canSend());
    player->holdPlay = false;
    await(std::move(previewing));
    EXPECT_TRUE(model->canSend());

    // The button stops the preview while it plays; the recording stays previewed.
    await(model->runPreview());
    EXPECT_FALSE(model->playing());
    EXPECT_TRUE(model->canSend());

    // Recording again: sending waits for a preview of the new recording.
    await(model->runRecord());
    EXPECT_FALSE(model->previewed());
    recorder->deliver(16000);
    await(model->runStop());
    ASSERT_TRUE(runUntil([&] { return model->phase() == Phase::Ready; }, 20s));
    EXPECT_FALSE(model->canSend());
    await(model->runPreview());
    EXPECT_TRUE(model->canSend());
}

TEST_F(VoiceComposerTest, APreviewThatStartsAfterANewRecordingBeganEnablesNothing) {
    recordReady();
    player->holdPlay = true;
    auto previewing = model->runPreview();
    // Leaving the window replaces the sheet's generation while the preview starts.
    model->leaveWindow();
    player->holdPlay = false;
    await(std::move(previewing));
    EXPECT_FALSE(model->previewed());
    EXPECT_FALSE(model->previewing());
}

TEST_F(VoiceComposerTest, AFailedSendKeepsTheRecordingReadyWithItsNotice) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        VoiceComposerModel::Notice notice;
        const char* sentence;
    };
    const Case cases[] = {
        {"the service could not be reached", std::make_exception_ptr(ApiException("请求失败")),
         VoiceComposerModel::SendFailed, VoiceComposerModel::kSendFailedMessage},
        {"an unexpected failure", std::make_exception_ptr(std::runtime_error("broken")),
         VoiceComposerModel::SendFailed, VoiceComposerModel::kSendFailedMessage},
        {"the group was left meanwhile", std::make_exception_ptr(StateError("你已退出此群，无法继续发送消息")),
         VoiceComposerModel::Sentence, "你已退出此群，无法继续发送消息"},
        {"the chat changed", std::make_exception_ptr(FormatError(VoiceComposerModel::kChatChangedMessage)),
         VoiceComposerModel::ChatChanged, VoiceComposerModel::kChatChangedMessage},
    };
    // Every case resends the same previewed recording. A failure keeps the phase Ready, so the
    // next case can send again without recording.
    recordReady();
    await(model->runPreview());
    QSignalSpy sent(model.get(), &VoiceComposerModel::sent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendFailure = c.failure;
        await(model->runSend());
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->noticeSentence(), QString::fromUtf8(c.sentence));
        EXPECT_EQ(model->phase(), Phase::Ready);
        EXPECT_TRUE(model->canSend()) << "the user can send again";
        EXPECT_TRUE(model->canClose());
    }
    EXPECT_EQ(sent.count(), 0);
    // Every failed attempt still reached the send action.
    EXPECT_EQ(sends.size(), std::size(cases));

    sendFailure = nullptr;
    await(model->runSend());
    EXPECT_EQ(sent.count(), 1);
    // A successful send clears the notice the last failure left.
    EXPECT_EQ(model->notice(), VoiceComposerModel::NoNotice);
}

TEST_F(VoiceComposerTest, TheSheetCannotCloseWhileSending) {
    recordReady();
    await(model->runPreview());
    QSignalSpy closed(model.get(), &VoiceComposerModel::closed);
    holdSend = true;
    // Left unawaited, so the Sending phase can be observed.
    auto sending = model->runSend();
    EXPECT_EQ(model->phase(), Phase::Sending);
    EXPECT_FALSE(model->canClose());
    // Closing and recording while sending are both ignored: no closed signal, and the phase stays
    // Sending.
    model->close();
    model->record();
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(model->phase(), Phase::Sending);
    holdSend = false;
    await(std::move(sending));
    EXPECT_EQ(sends.size(), 1u);
    EXPECT_EQ(model->capture(), nullptr);
}

TEST_F(VoiceComposerTest, ASendOvertakenByANewGenerationSendsNothing) {
    recordReady();
    await(model->runPreview());
    // The send suspends while waiting for the held stop, which leaves room for leaveWindow to
    // change the generation first.
    player->holdStop = true;  // the send waits for the preview to stop
    auto sending = model->runSend();
    model->leaveWindow();
    player->holdStop = false;
    // The resumed send belongs to an old generation, so it never reaches the send action and sets
    // no notice.
    await(std::move(sending));
    EXPECT_TRUE(sends.empty());
    EXPECT_FALSE(model->sending());
    EXPECT_EQ(model->notice(), VoiceComposerModel::NoNotice);
}

TEST_F(VoiceComposerTest, LeavingTheWindowCancelsTheRecording) {
    // 8000 bytes is 250 ms of recording.
    recordFor(8000);
    model->leaveWindow();
    EXPECT_EQ(model->phase(), Phase::Idle);
    EXPECT_EQ(model->message(), QString::fromUtf8(VoiceCapture::kLeftMessage));
    // The recorder's cancel runs asynchronously, so the test waits for it.
    EXPECT_TRUE(runUntil([&] { return recorder->cancels > 0; }, 20s));

    // A ready, previewed recording goes too.
    recordReady();
    await(model->runPreview());
    model->leaveWindow();
    EXPECT_FALSE(model->previewed());
    // The capture object remains, but its WAV is gone.
    EXPECT_FALSE(model->capture()->hasWav());
    EXPECT_EQ(model->phase(), Phase::Idle);

    // An idle sheet has nothing to cancel: it keeps what it shows.
    make();
    await(model->runRecord());
    // The recording is cancelled through the capture itself, so the model is not recording when
    // the window is left and shows no left message.
    await(model->capture()->cancel());
    model->leaveWindow();
    EXPECT_EQ(model->message(), QString());
}

TEST_F(VoiceComposerTest, ASecondStartIsIgnored) {
    // Two unawaited taps and an awaited one: the phase check and the single counted start show
    // that only one recording was begun.
    model->record();
    model->record();
    await(model->runRecord());
    ASSERT_TRUE(runUntil([&] { return model->phase() == Phase::Recording; }, 20s));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    model->record();
    EXPECT_EQ(recorder->starts, 1);
    EXPECT_EQ(model->phase(), Phase::Recording);
}

TEST_F(VoiceComposerTest, CancelDiscardsTheRecordingAndASentLateResultChangesNothing) {
    recordReady();
    await(model->runPreview());
    QSignalSpy closed(model.get(), &VoiceComposerModel::closed);
    // Closing during Ready discards the capture at once and emits closed.
    model->close();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_EQ(model->capture(), nullptr);
    EXPECT_EQ(model->phase(), Phase::Idle);
    EXPECT_FALSE(model->canSend());
    // With no capture left, a send does nothing.
    await(model->runSend());
    EXPECT_TRUE(sends.empty());

    // The same sheet opened again starts afresh.
    recordReady();
    // The parts factory gave a new capture, so the earlier preview does not carry over.
    EXPECT_FALSE(model->previewed());
}

// The real send path: the chat the recording was made for must still be the controller's open
// chat. A controller without an open chat refuses, and nothing reaches it.
TEST(VoiceComposerSend, RefusedWhenTheOpenChatIsNotTheRecordingsChat) {
    QTemporaryDir directory;
    // Options that would reach outside the test are switched off, and the store uses a temporary
    // directory and in-memory secrets. Nothing opens a chat, so the controller has none open.
    ChatControllerOptions options;
    options.store.directory = directory.path();
    options.store.secrets = std::make_shared<MemorySecretBackend>();
    options.observeApplication = false;
    options.platformServices = false;
    options.watchNetwork = false;
    options.peerToPeer = false;
    ChatController controller(options);
    ControllerView view(&controller);

    VoiceComposerModel model;
    ScriptedRecorder* recorder = nullptr;
    model.setPartsFactory([&recorder] {
        auto owned = std::make_unique<ScriptedRecorder>();
        recorder = owned.get();
        VoiceComposerParts parts;
        parts.capture = std::make_unique<VoiceCapture>(
            std::move(owned), std::make_unique<LocalVoiceProcessor>([] { return 4.0; }, &plainWav));
        parts.player = std::make_unique<ScriptedPlayer>();
        return parts;
    });
    // No send action is set, so sending goes through the view to the controller.
    model.setView(&view);
    model.setStorageId(QStringLiteral("https://chat.example.org|group"));
    QSignalSpy sent(&model, &VoiceComposerModel::sent);

    await(model.runRecord());
    recorder->deliver(16000);
    await(model.runStop());
    ASSERT_TRUE(runUntil([&] { return model.phase() == Phase::Ready; }, 20s));
    await(model.runPreview());
    // The send is refused because the storage ID is not the controller's open chat.
    await(model.runSend());

    EXPECT_EQ(model.notice(), VoiceComposerModel::ChatChanged);
    EXPECT_EQ(model.noticeSentence(), QStringLiteral("聊天已经切换，请在原群重新录制"));
    EXPECT_EQ(sent.count(), 0);
    EXPECT_EQ(model.phase(), Phase::Ready);
    // The refusal keeps the WAV, so the recording can still be sent later.
    EXPECT_TRUE(model.capture()->hasWav()) << "the recording stays for the original chat";
}

}  // namespace
}  // namespace hushwren
