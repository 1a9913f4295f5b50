// Helpers of the voice tests that run Qt's event loop: waiting (bounded) until a condition holds,
// and the playback directories in the temporary directory.
#pragma once

#include <chrono>
#include <functional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QStringList>
#include <QThread>

namespace hushwren::testing {

// Names of the playback directories ("vellamor-voice-…") in the temporary directory.
inline QStringList playbackDirectories() {
    return QDir(QDir::tempPath()).entryList({QStringLiteral("vellamor-voice-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const QDeadlineTimer deadline(limit);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!done()) QThread::msleep(2);
    }
    return done();
}

}  // namespace hushwren::testing
