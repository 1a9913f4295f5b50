/*
 * Plays a WAV by writing it to a fresh temporary directory and pointing a QMediaPlayer at that
 * file. Program-wide state lives in three function-local statics: the current object, this run's
 * directories and whether the sweep of abandoned directories has succeeded. play validates the
 * WAV, raises the play id, asks any other current object to stop, and queues _start on this
 * object's chain. _start awaits that stop, sweeps, writes the file and awaits a StartGate. After
 * each suspension _cancelIfStale turns a superseded start into VoiceCancelled.
 */
#include "services/voice/voice_playback.h"

#include <coroutine>
#include <stdexcept>
#include <utility>

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include "services/voice/audio_scrub.h"
#include "services/voice/voice_cancelled.h"
#include "services/voice/voice_wav.h"

namespace hushwren {
namespace {

// How long _waitUntilStarted waits for buffered media, an end or an error before failing.
constexpr int kStartTimeoutMs = 10000;

// A QPointer, so a destroyed object reads as null instead of dangling.
QPointer<VoicePlayback>& currentPlayback() {
    static QPointer<VoicePlayback> current;
    return current;
}

// Added in _start, removed by _cleanUp and the destructor; the sweep skips these.
QSet<QString>& activeDirectories() {
    static QSet<QString> directories;
    return directories;
}

// Set only after a complete sweep, so a sweep that threw is retried.
bool& abandonedFilesRemoved() {
    static bool removed = false;
    return removed;
}

// Overwrites the playback file with zeros (it held decrypted audio), then removes the directory.
void removePlaybackDirectory(const QString& path) {
    const QFileInfo wav(path + QLatin1Char('/') + QLatin1String(VoicePlayback::kFileName));
    // Symlinks are not opened, so the zeros are never written to a link's target.
    if (wav.isFile() && !wav.isSymLink()) {
        QFile file(wav.filePath());
        if (file.open(QIODevice::ReadWrite)) {
            // As many zeros as the file holds, written from its start; if open fails the file just
            // goes with the directory.
            const QByteArray zeros(static_cast<qsizetype>(file.size()), '\0');
            file.write(zeros);
            file.close();
        }
    }
    QDir(path).removeRecursively();
}

// Settled once by the player's start, failure or the time limit; the waiter resumes from the
// event loop.
struct StartGate {
    bool done = false;
    QString error;
    std::coroutine_handle<> waiter;

    // Only the first outcome counts. A resume is queued through the event loop, so the coroutine
    // never continues inside a player signal handler or inside play().
    void settle(const QString& failure = {}) {
        if (done) return;
        done = true;
        error = failure;
        // With no waiter, the gate settled before the await, and await_ready lets it pass without
        // suspending.
        if (waiter) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [next = std::exchange(waiter, {})] { next.resume(); },
                Qt::QueuedConnection);
        }
    }

    struct Awaiter {
        StartGate* gate;
        bool await_ready() const noexcept { return gate->done; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { gate->waiter = handle; }
        void await_resume() const noexcept {}
    };
};

}  // namespace

VoicePlayback::VoicePlayback(QObject* parent) : QObject(parent) {}

VoicePlayback::~VoicePlayback() {
    _disposed = true;
    ++_playId;
    if (currentPlayback() == this) currentPlayback() = nullptr;
    if (_player) _player->stop();
    if (_directory) {
        activeDirectories().remove(*_directory);
        removePlaybackDirectory(*_directory);
    }
}

VoicePlayback* VoicePlayback::current() { return currentPlayback().data(); }

QCoro::Task<void> VoicePlayback::play(ByteView wav) {
    try {
        // Only the validation matters; the duration is discarded. A malformed WAV fails before the
        // id, the current object or any file changes.
        voiceWavDurationMs(wav);
    } catch (...) {
        // Rethrown inside a coroutine, so the failure appears when the returned task is awaited.
        return [](std::exception_ptr failure) -> QCoro::Task<void> {
            std::rethrow_exception(failure);
            co_return;
        }(std::current_exception());
    }
    const std::uint64_t id = ++_playId;
    std::optional<QCoro::Task<void>> previousStop;
    VoicePlayback* previous = currentPlayback().data();
    // The other object's stop starts now, which raises its id. It is awaited in _start, so this
    // file is written only after that clean-up.
    if (previous != nullptr && previous != this) previousStop.emplace(previous->stop());
    currentPlayback() = this;
    // Copied because the step runs later on the chain; the copy is zeroed if the object is gone by
    // then.
    Bytes copy(wav.begin(), wav.end());
    return _chain.run([self = QPointer<VoicePlayback>(this), id, previousStop = std::move(previousStop),
                       copy = std::move(copy)]() mutable -> QCoro::Task<void> {
        if (!self) {
            secureZero(copy);
            throw VoiceCancelled();
        }
        return self->_start(id, std::move(previousStop), std::move(copy));
    });
}

QCoro::Task<void> VoicePlayback::_start(std::uint64_t id, std::optional<QCoro::Task<void>> previousStop, Bytes wav) {
    ByteScrubber scrubber(wav);
    QPointer<VoicePlayback> self(this);
    if (previousStop) {
        // A failed stop of the other object does not prevent this playback.
        try {
            co_await *previousStop;
        } catch (...) {
        }
    }
    if (!self) throw VoiceCancelled();
    _cleanUp();
    try {
        _cancelIfStale(id);
        _ensurePlayer();

        const QString temporary = QDir::tempPath();
        // The sweep runs before this directory exists, and other objects' directories are
        // protected by activeDirectories.
        co_await cleanupAbandonedFiles();
        if (!self) throw VoiceCancelled();
        _cancelIfStale(id);
        if (!QDir().mkpath(temporary)) throw std::runtime_error("The temporary directory cannot be created");

        QTemporaryDir directory(temporary + QLatin1Char('/') + QLatin1String(kDirectoryPrefix) + QStringLiteral("XXXXXX"));
        if (!directory.isValid()) throw std::runtime_error(directory.errorString().toStdString());
        // The directory must outlive this scope; it is recorded as active so sweeps skip it, and
        // _cleanUp removes it.
        directory.setAutoRemove(false);
        _directory = directory.path();
        activeDirectories().insert(*_directory);

        const QString path = *_directory + QLatin1Char('/') + QLatin1String(kFileName);
        QFile file(path);
        const auto size = static_cast<qint64>(wav.size());
        // NewOnly refuses an existing file, so nothing already at that path is overwritten.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            file.write(reinterpret_cast<const char*>(wav.data()), size) != size || !file.flush()) {
            throw std::runtime_error(file.errorString().toStdString());
        }
        file.close();
        // The in-memory copy is zeroed as soon as the file holds it.
        secureZero(wav);
        _cancelIfStale(id);

        _player->setSource(QUrl::fromLocalFile(path));
        co_await _waitUntilStarted();
        if (!self) throw VoiceCancelled();
        _cancelIfStale(id);
        _setPlaying(true);
    } catch (...) {
        // Any failure, VoiceCancelled included, clears the source and directory. A destroyed
        // object's destructor has already removed the directory.
        if (self) _cleanUp();
        throw;
    }
}

QCoro::Task<void> VoicePlayback::_waitUntilStarted() {
    StartGate gate;
    // Connections and the timer hang on this local object, so they end with the coroutine and
    // never reach the stack gate afterwards.
    QObject context;
    const auto check = [&gate](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::BufferedMedia || status == QMediaPlayer::BufferingMedia ||
            status == QMediaPlayer::EndOfMedia) {
            gate.settle();
        } else if (status == QMediaPlayer::InvalidMedia) {
            gate.settle(QStringLiteral("The voice message cannot be played"));
        }
    };
    connect(_player, &QMediaPlayer::mediaStatusChanged, &context, check);
    connect(_player, &QMediaPlayer::errorOccurred, &context,
            [&gate](QMediaPlayer::Error, const QString& message) { gate.settle(message.isEmpty() ? QStringLiteral("Playback failed") : message); });
    connect(_player, &QObject::destroyed, &context, [&gate] { gate.settle(QStringLiteral("Playback ended")); });
    QTimer::singleShot(kStartTimeoutMs, &context, [&gate] { gate.settle(QStringLiteral("Playback did not start in time")); });
    _player->play();
    // A status that is already final may emit no further change, so it is checked once directly.
    if (_player->playbackState() == QMediaPlayer::PlayingState) check(_player->mediaStatus());
    co_await StartGate::Awaiter{&gate};
    if (!gate.error.isEmpty()) throw std::runtime_error(gate.error.toStdString());
}

QCoro::Task<void> VoicePlayback::stop() {
    // A pending start now fails with VoiceCancelled at its next check; the clean-up is queued
    // behind it on the chain.
    ++_playId;
    if (currentPlayback() == this) currentPlayback() = nullptr;
    return _chain.run([self = QPointer<VoicePlayback>(this)]() -> QCoro::Task<void> {
        if (self) self->_cleanUp();
        co_return;
    });
}

void VoicePlayback::dispose() {
    if (_disposed) return;
    stop();  // runs on its own; the player goes with this object
    _disposed = true;
}

void VoicePlayback::_cleanUp() {
    if (_player) {
        _player->stop();
        _player->setSource(QUrl());
    }
    _setPlaying(false);
    // The directory is forgotten before removal, so a repeated clean-up does nothing.
    if (const auto directory = std::exchange(_directory, std::nullopt)) {
        if (QFileInfo::exists(*directory)) removePlaybackDirectory(*directory);
        activeDirectories().remove(*directory);
    }
}

void VoicePlayback::_cancelIfStale(std::uint64_t id) const {
    // A start is stale if the object was disposed, a newer play or stop raised the id, or another
    // object became current.
    if (_disposed || _playId != id || currentPlayback() != this) throw VoiceCancelled();
}

void VoicePlayback::_setPlaying(bool playing) {
    if (_playing == playing) return;
    _playing = playing;
    if (!_disposed) Q_EMIT playingChanged();
}

void VoicePlayback::_ensurePlayer() {
    if (_player) return;
    _player = new QMediaPlayer(this);
    _output = new QAudioOutput(this);
    _player->setAudioOutput(_output);
    // The end of a playback (or a failure while playing) cleans up without a call from the UI.
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        // Only while playing: an end before _setPlaying(true) is handled by the start gate.
        if (_playing && status == QMediaPlayer::EndOfMedia) stop();
    });
    connect(_player, &QMediaPlayer::errorOccurred, this, [this] {
        if (_playing) stop();
    });
}

QCoro::Task<void> VoicePlayback::cleanupAbandonedFiles() {
    if (abandonedFilesRemoved()) co_return;
    const QString temporary = QDir::tempPath();
    if (!QDir().mkpath(temporary)) throw std::runtime_error("The temporary directory cannot be created");
    const QDir dir(temporary);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        // Only prefixed entries count; this run's directories, symlinks and non-directories are
        // skipped.
        if (!entry.fileName().startsWith(QLatin1String(kDirectoryPrefix))) continue;
        const QString path = entry.absoluteFilePath();
        if (activeDirectories().contains(path) || entry.isSymLink() || !entry.isDir()) continue;
        // One that cannot be removed (another user's) must not stop playback: it is skipped.
        removePlaybackDirectory(path);
    }
    abandonedFilesRemoved() = true;
}

}  // namespace hushwren
