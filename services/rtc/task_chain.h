// A serial chain of coroutine steps: each step starts once every step appended before it has ended,
// whether it succeeded or failed, so a failure never blocks the chain. The chain object may go away
// while steps wait; they still run in order.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include "services/connection/race.h"

namespace hushwren {

class TaskChain {
public:
    // Runs `step` in turn; skipped when `context` is gone by then. Completes when the step has
    // ended and passes its failure on.
    QCoro::Task<void> run(QPointer<QObject> context, std::function<QCoro::Task<void>()> step);

private:
    std::shared_ptr<SharedResult<Done>> tail_;
};

// Waits for a shared result (resumed from the event loop); passes its failure on.
QCoro::Task<void> awaitShared(std::shared_ptr<SharedResult<Done>> result);

}  // namespace hushwren
