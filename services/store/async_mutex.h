// A lock for coroutines of one thread: holders run one after another in the order they asked,
// and a holder that fails (throws) still releases the lock when its guard goes. Waiters are
// resumed through the event loop, never inside the releasing coroutine.
#pragma once

#include <coroutine>
#include <deque>
#include <memory>

#include <QObject>

namespace hushwren {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    class LockAwaiter {
    public:
        explicit LockAwaiter(AsyncMutex& mutex) : mutex_(mutex) {}
        bool await_ready() noexcept {
            if (mutex_.locked_) return false;
            mutex_.locked_ = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> waiter) { mutex_.waiters_.push_back(waiter); }
        Guard await_resume() noexcept { return Guard(&mutex_); }

    private:
        AsyncMutex& mutex_;
    };

    // co_await lock() gives a Guard; the lock is held until the Guard is destroyed.
    [[nodiscard]] LockAwaiter lock() { return LockAwaiter(*this); }
    [[nodiscard]] bool locked() const { return locked_; }

private:
    void unlock();

    bool locked_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
    QObject context_;
};

}  // namespace hushwren
