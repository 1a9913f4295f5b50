// The chat engine's means of keeping asynchronous work consistent on one thread:
// - AsyncEvent: a gate that opens once; every coroutine waiting for it resumes through the event
//   loop, never inside the coroutine that opened it.
// - SharedTask: the running operation of a coalescing map: started once, awaited by any number of
//   callers, each of which gets the same result or the same failure.
// - ConnectionChanged: the engine's private error that abandons an operation whose connection,
//   group or open chat changed under it. It is never shown.
#pragma once

#include "services/common/serial_chain.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

namespace hushwren {

namespace engine_detail {

// Resumes a suspended coroutine from the event loop.
inline void resumeLater(std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

}  // namespace engine_detail

class ConnectionChanged : public std::runtime_error {
public:
    ConnectionChanged() : std::runtime_error("connection changed") {}
};

class AsyncEvent {
public:
    [[nodiscard]] bool isSet() const { return set_; }
    void set() {
        if (set_) return;
        set_ = true;
        auto waiters = std::exchange(waiters_, {});
        for (auto waiter : waiters) engine_detail::resumeLater(waiter);
    }

    // Holds a plain pointer: the awaiting coroutine keeps the event alive in its own frame (a
    // shared_ptr inside a co_await temporary would meet g++ 12's double destruction).
    struct Awaiter {
        AsyncEvent* event;
        bool await_ready() const noexcept { return event->set_; }
        void await_suspend(std::coroutine_handle<> handle) { event->waiters_.push_back(handle); }
        void await_resume() const noexcept {}
    };

private:
    bool set_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// co_await untilSet(event) resumes once the event is set; the caller keeps `event` alive.
inline AsyncEvent::Awaiter untilSet(const std::shared_ptr<AsyncEvent>& event) { return AsyncEvent::Awaiter{event.get()}; }

template <typename T>
class SharedTask {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct State {
        std::shared_ptr<AsyncEvent> finished = std::make_shared<AsyncEvent>();
        std::optional<Value> value;
        std::exception_ptr error;
    };

public:
    SharedTask() = default;
    // Starts driving `task` at once.
    explicit SharedTask(QCoro::Task<T> task) : state_(std::make_shared<State>()) {
        drive(std::move(task), state_);
    }

    [[nodiscard]] bool valid() const { return state_ != nullptr; }
    [[nodiscard]] bool done() const { return state_ && state_->finished->isSet(); }
    [[nodiscard]] bool failed() const { return done() && state_->error; }

    // The shared result (or the shared failure rethrown).
    QCoro::Task<T> wait() const {
        auto state = state_;
        co_await untilSet(state->finished);
        if (state->error) std::rethrow_exception(state->error);
        // A copy: QCoro's co_return moves from an lvalue, and every waiter gets the same value.
        if constexpr (!std::is_void_v<T>) co_return T(*state->value);
    }

    bool operator==(const SharedTask& other) const { return state_ == other.state_; }

private:
    static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                state->value.emplace(true);
            } else {
                state->value.emplace(co_await task);
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->finished->set();
    }

    std::shared_ptr<State> state_;
};

// A completed SharedTask<void>: the initial tail of a chain.
inline SharedTask<void> completedTask() {
    return SharedTask<void>([]() -> QCoro::Task<void> { co_return; }());
}


}  // namespace hushwren
