// A thread of its own that runs jobs one after another, in the order they were handed over, and
// hands each result back to the coroutine that asked for it on that coroutine's own thread.
// Guarantees: jobs never overlap; a caller awaiting a job is resumed through its thread's event
// loop (never on the worker); a job given a deadline resumes its caller with the deadline's error
// at the latest when the deadline passes, whatever the job is doing, and its stop token is then
// set so that a job still waiting in the queue is skipped and a running one can give up. A
// cancelling worker never keeps its owner waiting longer than its grace period at destruction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <QMetaObject>
#include <QObject>
#include <QTimer>

namespace hushwren {

class WorkerThread {
public:
    // How the destructor treats jobs that have not run yet.
    enum class Shutdown {
        Drain,   // run every queued job, wait for the thread however long it takes
        Cancel,  // set every job's stop token, then wait at most `grace` before leaving the thread
    };

    WorkerThread(const char* name, Shutdown shutdown = Shutdown::Drain,
                 std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Awaitable result of `job(stop_token)` run on the worker. Without a deadline the caller waits
    // for the job; with one, `onStop()` (an exception_ptr) is raised once the time is up. A job
    // skipped at shutdown also raises `onStop()`.
    template <typename Job>
    auto call(Job job, std::optional<std::chrono::milliseconds> deadline = std::nullopt,
              std::function<std::exception_ptr()> onStop = {});

    void post(std::function<void()> job);
    [[nodiscard]] std::stop_token shutdownToken() const { return shared_->shutdown.get_token(); }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable finishedChanged;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        bool finished = false;
        std::stop_source shutdown;
    };
    static void run(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    Shutdown shutdownMode_;
    std::chrono::milliseconds grace_;
    std::thread thread_;
};

namespace detail {

template <typename T>
struct CallState {
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::mutex mutex;
    bool done = false;
    std::optional<Value> value;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    QTimer* receiver = nullptr;  // lives on the waiter's thread; deleted there
    std::stop_source stop;

    // Called at most once with effect, from any thread.
    bool complete(std::optional<Value> v, std::exception_ptr e, const std::shared_ptr<CallState>& self) {
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            done = true;
            value = std::move(v);
            error = std::move(e);
        }
        QMetaObject::invokeMethod(
            receiver,
            [self] {
                self->receiver->stop();
                self->receiver->deleteLater();
                self->receiver = nullptr;
                self->waiter.resume();
            },
            Qt::QueuedConnection);
        return true;
    }
};

template <typename T, typename Job>
class CallAwaiter {
public:
    CallAwaiter(WorkerThread& worker, Job job, std::optional<std::chrono::milliseconds> deadline,
                std::function<std::exception_ptr()> onStop)
        : worker_(worker),
          job_(std::move(job)),
          deadline_(deadline),
          onStop_(std::move(onStop)),
          state_(std::make_shared<CallState<T>>()) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiter) {
        auto state = state_;
        state->waiter = waiter;
        state->receiver = new QTimer();
        if (deadline_) {
            state->receiver->setSingleShot(true);
            QObject::connect(state->receiver, &QTimer::timeout, state->receiver,
                             [state, onStop = onStop_] {
                                 state->stop.request_stop();
                                 state->complete(std::nullopt, onStop(), state);
                             });
            state->receiver->start(*deadline_);
        }
        worker_.post([state, job = std::move(job_), onStop = onStop_,
                      shutdown = worker_.shutdownToken()]() mutable {
            const std::stop_callback link(shutdown, [state] { state->stop.request_stop(); });
            const auto token = state->stop.get_token();
            if (token.stop_requested()) {
                state->complete(std::nullopt, onStop ? onStop() : nullptr, state);
                return;
            }
            try {
                if constexpr (std::is_void_v<T>) {
                    job(token);
                    state->complete(std::monostate{}, nullptr, state);
                } else {
                    state->complete(job(token), nullptr, state);
                }
            } catch (...) {
                state->complete(std::nullopt, std::current_exception(), state);
            }
        });
    }

    T await_resume() {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }

private:
    WorkerThread& worker_;
    Job job_;
    std::optional<std::chrono::milliseconds> deadline_;
    std::function<std::exception_ptr()> onStop_;
    std::shared_ptr<CallState<T>> state_;
};

}  // namespace detail

template <typename Job>
auto WorkerThread::call(Job job, std::optional<std::chrono::milliseconds> deadline,
                        std::function<std::exception_ptr()> onStop) {
    using T = std::invoke_result_t<Job&, std::stop_token>;
    return detail::CallAwaiter<T, Job>(*this, std::move(job), deadline, std::move(onStop));
}

}  // namespace hushwren
