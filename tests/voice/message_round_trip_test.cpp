// A voice message from microphone to loudspeaker, with every piece real: synthetic speech played
// into the virtual microphone of scripts/with-pulseaudio.sh is recorded, disguised, encrypted and
// uploaded to the reference service by one member; the other member downloads, verifies, decrypts
// and plays it. The WAV that arrives is the one that was sent, byte for byte, and it is not the
// recording.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>

#include "services/media/media_service.h"
#include "services/voice/device_voice_recorder.h"
#include "services/voice/local_voice_processor.h"
#include "services/voice/voice_capture.h"
#include "services/voice/voice_playback.h"
#include "services/voice/voice_wav.h"
#include "tests/support/await_task.h"
#include "tests/support/service_group.h"
#include "voice_audio_support.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

using testing::await;
using testing::spinUntil;

// The device recorder, with a copy of every chunk kept for comparison (the capture zeroes its own).
class TappedRecorder : public VoiceRecorder {
public:
    explicit TappedRecorder(Bytes& tap) : _tap(tap) {}
    QCoro::Task<bool> hasPermission() override { return _device.hasPermission(); }
    QCoro::Task<void> start(Listener listener) override {
        auto chunk = std::move(listener.chunk);
        listener.chunk = [this, chunk](const Bytes& bytes) {
            _tap.insert(_tap.end(), bytes.begin(), bytes.end());
            chunk(bytes);
        };
        return _device.start(std::move(listener));
    }
    QCoro::Task<void> stop() override { return _device.stop(); }
    QCoro::Task<void> cancel() override { return _device.cancel(); }
    void dispose() override { _device.dispose(); }

private:
    DeviceVoiceRecorder _device;
    Bytes& _tap;
};

// Speech from espeak-ng played into the virtual microphone; returns when it has been played.
void speakIntoTheMicrophone(const QString& folder) {
    const QString speech = folder + "/speech.wav";
    ASSERT_EQ(QProcess::execute("espeak-ng", {"-w", speech, "Hello. This voice message travels disguised and encrypted."}), 0);
    const QString feed = qEnvironmentVariable("HUSHWREN_PULSE_FEED");
    ASSERT_FALSE(feed.isEmpty()) << "run under scripts/with-pulseaudio.sh";
    QProcess player;
    player.start("paplay", {"--device=" + feed, speech});
    ASSERT_TRUE(player.waitForStarted());
    ASSERT_TRUE(spinUntil([&] { return player.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    ASSERT_EQ(player.exitCode(), 0) << player.readAllStandardError().toStdString();
}

int peak(ByteView pcm) {
    const auto values = test::valuesFromPcm(pcm);
    int result = 0;
    for (int v : values) result = std::max(result, std::abs(v));
    return result;
}

TEST(VoiceMessage, RecordedDisguisedSentDownloadedAndPlayed) {
    testing::ServiceProcess service;
    testing::ServiceGroup space(service);
    QTemporaryDir work, ownerData, memberData;
    MediaService ownerMedia(ownerData.path());
    MediaService memberMedia(memberData.path());

    Bytes recording;
    VoiceCapture capture(std::make_unique<TappedRecorder>(recording), std::make_unique<LocalVoiceProcessor>());
    double loudest = 0;
    QObject::connect(&capture, &VoiceCapture::changed, [&] { loudest = std::max(loudest, capture.level()); });
    await(capture.start());
    ASSERT_EQ(capture.state(), VoiceCapture::State::Recording) << capture.message().toStdString();
    speakIntoTheMicrophone(work.path());
    await(capture.finish());
    ASSERT_EQ(capture.state(), VoiceCapture::State::Ready) << capture.message().toStdString();
    EXPECT_GT(peak(recording), 3000) << "the microphone heard the speech";
    EXPECT_GT(loudest, 0.1) << "the level meter followed it";
    EXPECT_GE(capture.elapsedMs(), 2000);

    const Bytes sent = capture.wav();
    EXPECT_EQ(voiceWavDurationMs(sent), (static_cast<std::int64_t>(recording.size()) * 1000 + 31999) / 32000);
    EXPECT_NE(Bytes(sent.begin() + 44, sent.end()), recording) << "the recording never leaves as it was";

    const Group& group = space.group();
    const VoiceAttachment attachment = await(ownerMedia.prepareVoice(group, sent));
    ApiClient* ownerClient = space.owner().api.get();
    await(ownerMedia.ensureUploaded(ownerClient, group, attachment, [] {}));
    await(ownerMedia.markMessageStored(group, attachment));
    await(capture.cancel());  // the composer is done with it
    EXPECT_FALSE(capture.hasWav());

    Bytes received = await(memberMedia.loadVoice(space.member().api.get(), group, attachment));
    EXPECT_EQ(received, sent);

    VoicePlayback playback;
    await(playback.play(received));
    secureZero(received);
    EXPECT_TRUE(playback.playing());
    EXPECT_TRUE(spinUntil([&] { return !playback.playing(); }, std::chrono::seconds(30))) << "played to its end";
    EXPECT_TRUE(testing::playbackDirectories().isEmpty());
    EXPECT_EQ(service.stop(), 0) << service.logTail();
}

}  // namespace
}  // namespace hushwren
