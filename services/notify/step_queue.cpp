#include "services/notify/step_queue.h"

#include <deque>
#include <utility>

#include "services/connection/race.h"

namespace hushwren {

struct StepQueue::State {
    struct Entry {
        Step step;
        std::shared_ptr<Race<Done>> done;
    };
    std::deque<Entry> entries;
    bool running = false;
    bool closed = false;

    void dropWaiting() {
        for (auto& entry : std::exchange(entries, {})) entry.done->resolve(Done{});
    }
};

StepQueue::StepQueue() : state_(std::make_shared<State>()) {}

StepQueue::~StepQueue() { close(); }

void StepQueue::close() {
    state_->closed = true;
    state_->dropWaiting();
}

QCoro::Task<void> StepQueue::append(Step step) {
    auto done = Race<Done>::create();
    if (state_->closed) {
        done->resolve(Done{}, Resume::Inline);
    } else {
        state_->entries.push_back({std::move(step), done});
        if (!state_->running) _run(state_);
    }
    co_await *done;
}

QCoro::Task<void> StepQueue::_run(std::shared_ptr<State> state) {
    state->running = true;
    while (!state->entries.empty()) {
        auto entry = std::move(state->entries.front());
        state->entries.pop_front();
        try {
            auto running = entry.step();
            co_await running;
        } catch (...) {
            // A failed step does not block the next one.
        }
        entry.done->resolve(Done{});
    }
    state->running = false;
}

}  // namespace hushwren
