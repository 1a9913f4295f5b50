// Running the Qt event loop from test code: until a condition holds (so servers, timers and
// coroutines in the same process make progress), or for a while.
#pragma once

#include <chrono>
#include <functional>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace hushwren::testing {

// Runs the event loop until `ready()` or the limit; false on the limit.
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

// Keeps the event loop running for a while (for "nothing happens" checks).
inline void settle(std::chrono::milliseconds time) {
    QDeadlineTimer deadline(time);
    runUntil([&] { return deadline.hasExpired(); }, time + std::chrono::seconds(1));
}

}  // namespace hushwren::testing
