// StepQueue: a chain of asynchronous steps of one owner. Steps run one at a time in the order
// they were appended; a step that fails does not stop the ones after it. close() drops the steps
// still waiting (the running one finishes); later steps are dropped at once. The queue may be destroyed while a step runs; the step's coroutine then
// finishes on its own and must check its owner (QPointer) after every wait.
#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "services/connection/race.h"

namespace hushwren {

class StepQueue {
public:
    using Step = std::function<QCoro::Task<void>()>;

    StepQueue();
    ~StepQueue();
    StepQueue(const StepQueue&) = delete;
    StepQueue& operator=(const StepQueue&) = delete;

    void append(Step step);
    // Appends the step; completes when it has run (or was dropped).
    QCoro::Task<void> appendAndWait(Step step);
    void close();

private:
    struct State;
    // False when closed.
    bool _push(Step step, std::shared_ptr<Race<Done>> done);
    static QCoro::Task<void> _run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace hushwren
