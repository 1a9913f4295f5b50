// A single-shot timer that may be restarted, cancelled or destroyed from anywhere, including from
// its own handler: each start makes a fresh QTimer that is deleted through the event loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>

#include <QObject>
#include <QPointer>
#include <QTimer>

namespace hushwren {

class OneShotTimer {
public:
    explicit OneShotTimer(QObject* owner) : owner_(owner) {}
    ~OneShotTimer() { cancel(); }
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Fires `fire` once after `delay` (clamped to 0 .. INT_MAX ms), replacing any pending start.
    void start(std::chrono::milliseconds delay, std::function<void()> fire) {
        cancel();
        auto* timer = new QTimer(owner_);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
            timer->deleteLater();
            fire();
        });
        timer_ = timer;
        timer->start(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, INT_MAX)));
    }

    void cancel() {
        if (!timer_) return;
        timer_->stop();
        timer_->deleteLater();
        timer_ = nullptr;
    }

    [[nodiscard]] bool active() const { return timer_ && timer_->isActive(); }

private:
    QObject* owner_;
    QPointer<QTimer> timer_;
};

}  // namespace hushwren
