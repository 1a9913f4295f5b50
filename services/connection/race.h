// A one-shot result that several event sources race to settle: the first resolve or reject wins,
// later ones are ignored. One coroutine awaits it. Connections that feed a race use its context()
// object, which goes away once the race has settled, and its timers are children of that context.
//
// Resumption: by default the awaiting coroutine is resumed from the event loop (queued), so that
// code woken by a network reply never runs inside that reply's own signal. Resume::Inline resumes
// it at once, before settle() returns. An owner that must end many races in the same turn (a
// transport generation change) settles them all with rejectQuietly() and then resumes the waiters.
#pragma once

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

namespace hushwren {

enum class Resume { Queued, Inline };

// The value of a race or task that only completes.
struct Done {};

// What an owner needs to end many races at once: settle each with an error first, then resume
// their waiters, so that no waiter runs before all of them are settled.
class RaceBase {
public:
    virtual ~RaceBase() = default;
    // Settles with `error` without resuming; returns the waiter to resume (none if already settled).
    virtual std::coroutine_handle<> rejectQuietly(std::exception_ptr error) = 0;
};

template <typename T>
class Race : public RaceBase, public std::enable_shared_from_this<Race<T>> {
public:
    static std::shared_ptr<Race> create() { return std::shared_ptr<Race>(new Race()); }

    Race(const Race&) = delete;
    Race& operator=(const Race&) = delete;
    ~Race() { release(); }

    [[nodiscard]] bool settled() const { return settled_; }
    // Context for the connections that feed this race; null once settled.
    [[nodiscard]] QObject* context() const { return context_.data(); }

    bool resolve(T value, Resume resume = Resume::Queued) {
        if (settled_) return false;
        value_.emplace(std::move(value));
        settle(resume);
        return true;
    }

    bool reject(std::exception_ptr error, Resume resume = Resume::Queued) {
        if (settled_) return false;
        error_ = std::move(error);
        settle(resume);
        return true;
    }

    std::coroutine_handle<> rejectQuietly(std::exception_ptr error) override {
        if (settled_) return {};
        error_ = std::move(error);
        settled_ = true;
        release();
        return std::exchange(waiter_, {});
    }

    template <typename E>
    bool fail(E error, Resume resume = Resume::Queued) {
        return reject(std::make_exception_ptr(std::move(error)), resume);
    }

    // Runs once when the race settles (or is destroyed unsettled), before the waiter resumes.
    void onSettle(std::function<void()> cleanup) {
        if (settled_) {
            cleanup();
            return;
        }
        cleanups_.push_back(std::move(cleanup));
    }

    // Rejects with error() after `after` unless the race settled first.
    void timeoutAfter(std::chrono::milliseconds after, std::function<std::exception_ptr()> error) {
        if (settled_) return;
        auto* timer = new QTimer(context_.data());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, context_.data(),
                         [weak = this->weak_from_this(), error = std::move(error)] {
                             if (auto race = weak.lock()) race->reject(error());
                         });
        timer->start(after);
    }

    // A callable for signal connections: runs `f(race, args...)` (or `f(race)`) while the race is unsettled.
    template <typename F>
    auto guard(F f) {
        return [weak = this->weak_from_this(), f = std::move(f)](auto&&... args) {
            auto race = weak.lock();
            if (!race || race->settled()) return;
            if constexpr (std::is_invocable_v<F&, Race&, decltype(args)...>) {
                f(*race, std::forward<decltype(args)>(args)...);
            } else {
                f(*race);  // the signal's arguments (such as QTimer's private tag) are not wanted
            }
        };
    }

    struct Awaiter {
        std::shared_ptr<Race> race;
        bool await_ready() const noexcept { return race->settled_; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { race->waiter_ = handle; }
        T await_resume() {
            if (race->error_) std::rethrow_exception(race->error_);
            return std::move(*race->value_);
        }
    };
    Awaiter operator co_await() { return Awaiter{this->shared_from_this()}; }

private:
    Race() : context_(new QObject) {}

    void settle(Resume resume) {
        settled_ = true;
        release();
        const auto waiter = std::exchange(waiter_, {});
        if (!waiter) return;
        if (resume == Resume::Inline) {
            waiter.resume();
        } else {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    void release() {
        if (context_) {
            for (auto* timer : context_->template findChildren<QTimer*>()) timer->stop();
            context_->deleteLater();
            context_.clear();
        }
        auto cleanups = std::exchange(cleanups_, {});
        for (auto& cleanup : cleanups) cleanup();
    }

    bool settled_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::coroutine_handle<> waiter_;
    QPointer<QObject> context_;
    std::vector<std::function<void()>> cleanups_;
};

// One result shared by many waiters, each awaiting its own Race (which may also be settled by other
// events, such as a generation change). Waiters added after the result is known get it at once.
template <typename T>
class SharedResult {
public:
    [[nodiscard]] bool settled() const { return settled_; }

    void addWaiter(const std::shared_ptr<Race<T>>& race) {
        if (settled_) {
            deliver(*race);
        } else {
            waiters_.push_back(race);
        }
    }

    void resolve(T value) {
        if (settled_) return;
        value_.emplace(std::move(value));
        finish();
    }

    void reject(std::exception_ptr error) {
        if (settled_) return;
        error_ = std::move(error);
        finish();
    }

private:
    void finish() {
        settled_ = true;
        for (const auto& weak : std::exchange(waiters_, {})) {
            if (auto race = weak.lock()) deliver(*race);
        }
    }

    void deliver(Race<T>& race) const {
        if (error_) {
            race.reject(error_);
        } else {
            race.resolve(*value_);
        }
    }

    bool settled_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
    std::vector<std::weak_ptr<Race<T>>> waiters_;
};

// Settles `race` with the outcome of `task` (run detached; the race may be settled earlier by
// other events, and the task's late outcome is then dropped).
template <typename T>
QCoro::Task<void> feedRace(std::shared_ptr<Race<T>> race, QCoro::Task<T> task) {
    try {
        race->resolve(co_await std::move(task));
    } catch (...) {
        race->reject(std::current_exception());
    }
}

}  // namespace hushwren
