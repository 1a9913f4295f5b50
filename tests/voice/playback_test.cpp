// Playback through the real media player into the null sink of scripts/with-pulseaudio.sh: one
// playback in the whole program, temporary directories removed when playback ends, is replaced or
// fails, leftovers of an earlier run removed, a malformed WAV refused before anything is written.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "core/errors.h"
#include "services/voice/voice_cancelled.h"
#include "services/voice/voice_playback.h"
#include "tests/support/await_task.h"
#include "voice_audio_support.h"
#include "voice_signals.h"

namespace hushwren {
namespace {

using testing::await;
using testing::playbackDirectories;
using testing::spinUntil;
using test::toneWav;

// Two players share the program's single playback slot; every test ends by stopping both and
// requiring that no playback directory is left behind.
class VoicePlaybackTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Stop is awaited on both players even when one never played, so a test cannot leave a
        // playback running.
        for (VoicePlayback* p : {&a, &b}) await(p->stop());
        EXPECT_TRUE(playbackDirectories().isEmpty()) << playbackDirectories().join(", ").toStdString();
    }

    VoicePlayback a;
    VoicePlayback b;
};

// First in this program: the clean-up of earlier runs happens once per run.
TEST_F(VoicePlaybackTest, LeftoversOfAnEarlierRunAreRemovedBeforePlaying) {
    const QString temp = QDir::tempPath();
    // This makes a leftover playback directory with a nested folder and a file inside it, which
    // the first play must delete in full.
    ASSERT_TRUE(QDir(temp).mkpath("vellamor-voice-crashed/inner"));
    QFile leftover(temp + "/vellamor-voice-crashed/changed.wav");
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    // Only the file's presence matters, so its content is filler of a WAV's size.
    leftover.write(QByteArray(toneWav(1).size(), 'x'));
    leftover.close();
    // A plain file with the same prefix is created to show that only directories are removed.
    QFile notADirectory(temp + "/vellamor-voice-note.txt");
    ASSERT_TRUE(notADirectory.open(QIODevice::WriteOnly));
    notADirectory.close();

    await(a.play(toneWav(2)));
    EXPECT_FALSE(QFileInfo::exists(temp + "/vellamor-voice-crashed"));
    EXPECT_TRUE(QFileInfo::exists(temp + "/vellamor-voice-note.txt")) << "a file with the prefix is kept";
    EXPECT_EQ(playbackDirectories(), QStringList{QFileInfo(a.directory()).fileName()}) << "this run's own is kept";
    QFile::remove(temp + "/vellamor-voice-note.txt");
}

TEST_F(VoicePlaybackTest, PlaybackThatReachesItsEndRemovesItsDirectory) {
    // The 0.4-second tone ends well within the 10-second wait below.
    const Bytes wav = toneWav(0.4);
    await(a.play(wav));
    EXPECT_TRUE(a.playing());
    EXPECT_EQ(VoicePlayback::current(), &a);
    // The player writes the WAV unchanged as changed.wav inside its own directory.
    QFile file(a.directory() + "/changed.wav");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray(reinterpret_cast<const char*>(wav.data()), static_cast<qsizetype>(wav.size())));
    file.close();
    const QString directory = a.directory();
    EXPECT_TRUE(spinUntil([&] { return !a.playing(); }, std::chrono::seconds(10)));
    EXPECT_FALSE(QFileInfo::exists(directory));
    // When playback ends by itself, the directory is deleted and directory() is cleared.
    EXPECT_TRUE(a.directory().isEmpty());
}

TEST_F(VoicePlaybackTest, PlayingAnotherStopsTheFirst) {
    // Five-second tones are still playing when the second play starts, so this checks replacement
    // and not the natural end.
    await(a.play(toneWav(5)));
    const QString first = a.directory();
    await(b.play(toneWav(5)));
    EXPECT_FALSE(a.playing());
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(b.playing());
    EXPECT_EQ(VoicePlayback::current(), &b);
    EXPECT_EQ(playbackDirectories(), QStringList{QFileInfo(b.directory()).fileName()});
}

TEST_F(VoicePlaybackTest, OnlyTheLatestOfTwoQuickPlaysPlays) {
    // Both plays are started before either is awaited; the earlier one ends with VoiceCancelled
    // and only one directory ever survives.
    auto first = a.play(toneWav(3));
    auto second = a.play(toneWav(4));
    EXPECT_THROW(await(std::move(first)), VoiceCancelled);
    await(std::move(second));
    EXPECT_TRUE(a.playing());
    EXPECT_EQ(playbackDirectories().size(), 1);

    await(a.stop());
    EXPECT_FALSE(a.playing());
    EXPECT_TRUE(playbackDirectories().isEmpty());
}

TEST_F(VoicePlaybackTest, AMalformedWavFailsBeforeAnythingIsWritten) {
    Bytes wav = toneWav(1);
    wav[24] = 0x11;  // sample rate 16,001
    // The WAV is rejected with FormatError before any directory is created or playback begins.
    EXPECT_THROW(await(a.play(wav)), FormatError);
    EXPECT_TRUE(playbackDirectories().isEmpty());
    EXPECT_FALSE(a.playing());
}

}  // namespace
}  // namespace hushwren
