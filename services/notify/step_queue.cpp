/*
 * Runs appended steps in order through one shared State: _push appends and starts _run only when
 * none is running, _run drains the deque one step at a time and resolves each waiter after its
 * step, and close marks the state closed and resolves the waiters of dropped steps.
 */
#include "services/notify/step_queue.h"

#include <deque>
#include <utility>

#include "services/connection/race.h"

namespace hushwren {

struct StepQueue::State {
    struct Entry {
        Step step;
        std::shared_ptr<Race<Done>> done;  // the waiter of appendAndWait, if any
    };
    std::deque<Entry> entries;
    bool running = false;
    bool closed = false;

    void dropWaiting() {
        for (auto& entry : std::exchange(entries, {})) {
            if (entry.done) entry.done->resolve(Done{});
        }
    }
};

StepQueue::StepQueue() : state_(std::make_shared<State>()) {}

StepQueue::~StepQueue() { close(); }

void StepQueue::close() {
    state_->closed = true;
    state_->dropWaiting();
}

void StepQueue::append(Step step) { _push(std::move(step), nullptr); }

QCoro::Task<void> StepQueue::appendAndWait(Step step) {
    auto done = Race<Done>::create();
    if (!_push(std::move(step), done)) co_return;
    co_await *done;
}

bool StepQueue::_push(Step step, std::shared_ptr<Race<Done>> done) {
    if (state_->closed) return false;
    state_->entries.push_back({std::move(step), std::move(done)});
    // _run holds its own reference to State, so it can finish after the queue is destroyed; the
    // running flag keeps a second loop from starting.
    if (!state_->running) _run(state_);
    return true;
}

QCoro::Task<void> StepQueue::_run(std::shared_ptr<State> state) {
    state->running = true;
    while (!state->entries.empty()) {
        // The entry leaves the deque before its step runs, so a close during the step cannot drop
        // it, and its waiter is still resolved below.
        auto entry = std::move(state->entries.front());
        state->entries.pop_front();
        try {
            auto running = entry.step();
            co_await running;
        } catch (...) {
            // A failed step does not block the next one.
        }
        if (entry.done) entry.done->resolve(Done{});
    }
    state->running = false;
}

}  // namespace hushwren
