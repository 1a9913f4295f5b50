// VoicePlayback plays one effect WAV through the platform's media player. The player only plays
// files, so each playback writes the WAV into a private directory "vellamor-voice-…" of the
// temporary directory (file "changed.wav") and removes that directory as soon as the playback
// stops, ends, fails or is replaced.
//
// Each voice bubble and the composer's preview own one. Guarantees:
// - One playback in the whole program: play() stops whichever object plays and waits for its
//   clean-up before writing its own file.
// - Steps of one object run one after another; a play() superseded by a newer play() or stop()
//   ends with VoiceCancelled and leaves no directory behind.
// - A malformed WAV fails before anything is written. The caller keeps (and zeroes) the bytes; the
//   temporary file is overwritten with zeros before it is removed.
// - Directories left by an earlier run (a crash) are removed at program start and before each
//   playback; those of this run's playbacks are kept.
// Lives on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "services/common/serial_chain.h"

class QAudioOutput;
class QMediaPlayer;

namespace hushwren {

class VoicePlayback : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)

public:
    static constexpr const char* kDirectoryPrefix = "vellamor-voice-";
    static constexpr const char* kFileName = "changed.wav";

    explicit VoicePlayback(QObject* parent = nullptr);
    ~VoicePlayback() override;

    // Completes once playback has started. Fails with the WAV validator's FormatError, with
    // VoiceCancelled when superseded, or with the player's error (std::runtime_error).
    QCoro::Task<void> play(ByteView wav);
    // Completes when the clean-up is done.
    QCoro::Task<void> stop();
    void dispose();

    [[nodiscard]] bool playing() const { return _playing; }
    [[nodiscard]] bool disposed() const { return _disposed; }
    // The directory of the current playback ("" when none).
    [[nodiscard]] QString directory() const { return _directory.value_or(QString()); }

    // Removes the playback directories of earlier runs from the temporary directory, once per run
    // (a failed attempt is tried again by the next call).
    static QCoro::Task<void> cleanupAbandonedFiles();
    // The object that plays or is about to play, if any.
    static VoicePlayback* current();

Q_SIGNALS:
    void playingChanged();

private:
    QCoro::Task<void> _start(std::uint64_t id, std::optional<QCoro::Task<void>> previousStop, Bytes wav);
    QCoro::Task<void> _waitUntilStarted();
    // Stops the player, forgets the directory and removes it; notifies.
    void _cleanUp();
    void _cancelIfStale(std::uint64_t id) const;
    void _setPlaying(bool playing);
    void _ensurePlayer();

    QMediaPlayer* _player = nullptr;
    QAudioOutput* _output = nullptr;
    std::optional<QString> _directory;
    bool _playing = false;
    bool _disposed = false;
    std::uint64_t _playId = 0;
    SerialChain _chain;
};

}  // namespace hushwren
