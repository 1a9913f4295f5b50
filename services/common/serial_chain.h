// A chain of asynchronous steps on one thread: each step starts after every earlier step of the
// chain has ended, whatever its outcome, and its caller receives that step's own result or
// failure, so one failure never blocks later steps. Steps that wait are resumed from the event
// loop, never inside the step that just ended. The chain's state is shared with the steps that
// wait on it, so an owner may go away while steps are queued: they still run in turn (and are
// expected to notice that their owner is gone).
#pragma once

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

namespace hushwren {

class SerialChain {
public:
    // Runs step() once every earlier step has ended.
    // Taken by reference: a callable passed by value to a call inside a suspending co_await would
    // be a temporary there, which GCC 12 destroys twice.
    template <typename F>
    auto run(F&& step) -> std::invoke_result_t<std::decay_t<F>&> {
        return _run(new Job<std::decay_t<F>>{_state, std::forward<F>(step)});
    }

    // True while a step runs or waits.
    [[nodiscard]] bool busy() const { return _state->busy; }

    // Ends once every step queued so far has ended.
    QCoro::Task<void> drained() {
        auto nothing = []() -> QCoro::Task<void> { co_return; };
        return run(nothing);
    }

private:
    struct State {
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiters;

        void release() {
            if (waiters.empty()) {
                busy = false;
                return;
            }
            // The turn passes straight to the next step: the chain stays busy in between.
            const auto next = waiters.front();
            waiters.pop_front();
            QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
        }
    };

    // Holds a plain pointer (the waiting frame keeps the state alive): GCC 12 destroys a co_await
    // operand with a non-trivial destructor twice when the co_await suspends.
    struct Turn {
        State* state;
        bool await_ready() const noexcept {
            if (state->busy) return false;
            state->busy = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
        void await_resume() const noexcept {}
    };

    // Ends the turn when the step ends, whichever way.
    struct TurnGuard {
        explicit TurnGuard(std::shared_ptr<State> s) : state(std::move(s)) {}
        std::shared_ptr<State> state;
        TurnGuard(const TurnGuard&) = delete;
        TurnGuard& operator=(const TurnGuard&) = delete;
        ~TurnGuard() { state->release(); }
    };

    // What one step needs, owned by the step's coroutine. The coroutine takes it as a plain
    // pointer: g++ 12 at -O2 mishandles coroutine parameters of non-trivial types passed by value.
    template <typename F>
    struct Job {
        std::shared_ptr<State> state;
        F step;
    };

    template <typename F>
    static auto _run(Job<F>* raw) -> std::invoke_result_t<F&> {
        std::unique_ptr<Job<F>> job(raw);
        co_await Turn{job->state.get()};
        TurnGuard guard{job->state};
        auto task = job->step();
        if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
            co_await std::move(task);
        } else {
            co_return co_await std::move(task);
        }
    }

    std::shared_ptr<State> _state = std::make_shared<State>();
};

}  // namespace hushwren
