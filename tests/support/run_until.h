// Running the Qt event loop from plain test code until a condition holds, bounded in time.
#pragma once

#include <chrono>
#include <functional>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace hushwren::testing {

// Runs the event loop until `ready()` or the limit; returns `ready()`.
inline bool runUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(limit);
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (ready() || deadline.hasExpired()) loop.quit();
    });
    poll.start(5);
    if (!ready()) loop.exec();
    return ready();
}

}  // namespace hushwren::testing
