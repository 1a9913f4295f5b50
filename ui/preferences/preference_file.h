// Small preference files, read and replaced off the UI thread, and the task helpers that the
// QML-facing operations share. The interface language and the appearance call these from the UI
// thread; an awaiting coroutine resumes there.
//
// Guarantees: a read yields the whole content or nothing (missing, unreadable or over the limit);
// a replacement writes a named temporary file beside the target and renames it over the target,
// so the target holds either its old or its new content, and the temporary file is gone
// afterwards whether the replacement succeeded or not.
#pragma once

#include <coroutine>
#include <functional>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaObject>
#include <QString>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

namespace hushwren::preferences {

// Runs `work` on the global thread pool and resumes the awaiting coroutine on the application's
// thread with the result. Await a named object (`co_await job;`); the object must outlive the wait.
template <typename T>
class OffThread {
public:
    explicit OffThread(std::function<T()> work) : _work(std::move(work)) {}
    OffThread(const OffThread&) = delete;
    OffThread& operator=(const OffThread&) = delete;

    // Holds a plain pointer: the awaited operand has a trivial destructor.
    struct Awaiter {
        OffThread* job;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiter) { job->_start(waiter); }
        T await_resume() { return std::move(*job->_result); }
    };
    Awaiter operator co_await() & { return Awaiter{this}; }

private:
    void _start(std::coroutine_handle<> waiter) {
        QThreadPool::globalInstance()->start([self = this, work = _work, waiter] {
            T value = work();
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, value = std::move(value), waiter]() mutable {
                    self->_result.emplace(std::move(value));
                    waiter.resume();
                },
                Qt::QueuedConnection);
        });
    }

    std::function<T()> _work;
    std::optional<T> _result;
};

// The content of the file at `path` when it exists and holds at most `limit` bytes; nothing
// otherwise. Blocking: call it through OffThread.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit);

// Creates the directory of `path` (with parents), writes `content` to `temporary`, renames it over
// `path`. Returns an empty text on success, else what failed; `temporary` is removed either way.
// Blocking: call it through OffThread.
QString replaceFile(const QString& path, const QByteArray& content, const QString& temporary);

// The failure of an operation as a text for QML: empty when `task` succeeds, else its message.
QCoro::Task<QString> failureText(QCoro::Task<void> task);

// A task that fails with `error` when awaited.
QCoro::Task<void> failedTask(std::exception_ptr error);

}  // namespace hushwren::preferences
