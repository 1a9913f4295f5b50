// A one-time completion that several coroutines on one thread can wait for: the first caller starts
// the work and calls finish(); everyone awaiting an Awaiter resumes from the event loop afterwards,
// never inside the step that just finished. Keep it in a shared_ptr held by the waiting frames.
#pragma once

#include <coroutine>
#include <deque>

#include <QCoreApplication>
#include <QMetaObject>

namespace hushwren {

struct SharedCompletion {
    bool done = false;
    std::deque<std::coroutine_handle<>> waiters;

    void finish() {
        done = true;
        while (!waiters.empty()) {
            const auto waiter = waiters.front();
            waiters.pop_front();
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    // Holds a plain pointer (the waiting frame keeps the shared state alive).
    struct Awaiter {
        SharedCompletion* completion;
        bool await_ready() const noexcept { return completion->done; }
        void await_suspend(std::coroutine_handle<> waiter) { completion->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };
};

}  // namespace hushwren
