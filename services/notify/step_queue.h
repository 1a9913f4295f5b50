// StepQueue: a chain of asynchronous steps of one owner. Steps run one at a time in the order
// they were appended; a step that fails does not stop the ones after it. close() drops the steps
// still waiting (the running one finishes) and every later append completes at once without
// running its step. The queue may be destroyed while a step runs; the step's coroutine then
// finishes on its own and must check its owner (QPointer) after every wait.
#pragma once

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace hushwren {

class StepQueue {
public:
    using Step = std::function<QCoro::Task<void>()>;

    StepQueue();
    ~StepQueue();
    StepQueue(const StepQueue&) = delete;
    StepQueue& operator=(const StepQueue&) = delete;

    // Completes when the step has run (or was dropped); nobody needs to await it.
    QCoro::Task<void> append(Step step);
    void close();

private:
    struct State;
    static QCoro::Task<void> _run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace hushwren
