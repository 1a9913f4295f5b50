// Spreads independent work over a few threads of the engine's own, so that opening thousands of
// envelopes neither takes one core's time nor stalls the thread the user interface runs on.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/store/worker_thread.h"

namespace hushwren {

class ParallelWork {
public:
    // At most `limit` threads, no more than the machine has cores; started on first use.
    explicit ParallelWork(std::size_t limit = 4) : limit_(std::max<std::size_t>(1, limit)) {}

    // Runs body(i) for every i in [0, count), the range cut into one contiguous part per thread;
    // the caller resumes on its own thread once every part has run. A batch too small to be worth
    // the threads' hand-over runs at once on the caller's thread. `body` must not throw, must only
    // read what other parts may read at the same time, and must outlive the wait.
    QCoro::Task<void> forEach(std::size_t count, const std::function<void(std::size_t)>& body) {
        if (count < kSmallBatch) {
            for (std::size_t i = 0; i < count; ++i) body(i);
            co_return;
        }
        Stream stream(*this);
        const std::size_t parts = std::min(workers_.size(), count);
        const auto* run = &body;
        for (std::size_t part = 0; part < parts; ++part) {
            stream.add([run, begin = count * part / parts, end = count * (part + 1) / parts] {
                for (std::size_t i = begin; i < end; ++i) (*run)(i);
            });
        }
        co_await stream.finish();
    }

    // Work that arrives piece by piece while a producer is still making it: `add` (from any thread)
    // hands a piece to the next thread in turn, and `finish` resumes the caller on its own thread
    // once every piece added before it was called has run. Each piece must not throw and must only
    // read what other pieces may read at the same time. The ParallelWork must outlive `finish`.
    class Stream {
    public:
        explicit Stream(ParallelWork& owner) : owner_(owner) { owner_._start(); }

        void add(std::function<void()> piece) {
            std::size_t thread = 0;
            {
                std::lock_guard lock(state_->mutex);
                ++state_->pending;
                thread = next_++ % owner_.workers_.size();
            }
            owner_.workers_[thread]->post([state = state_, piece = std::move(piece)] {
                piece();
                std::lock_guard lock(state->mutex);
                if (--state->pending == 0) state->done.notify_all();
            });
        }

        // The first thread runs its own pieces before this job (jobs run in order), then waits for
        // the others' pieces.
        QCoro::Task<void> finish() {
            std::function<void(std::stop_token)> wait = [state = state_](std::stop_token) {
                std::unique_lock lock(state->mutex);
                state->done.wait(lock, [&] { return state->pending == 0; });
            };
            co_await owner_.workers_[0]->call(std::move(wait));
        }

    private:
        struct State {
            std::mutex mutex;
            std::condition_variable done;
            std::size_t pending = 0;
        };
        ParallelWork& owner_;
        std::shared_ptr<State> state_ = std::make_shared<State>();
        std::size_t next_ = 0;  // guarded by state_->mutex
    };

private:
    void _start() {
        if (!workers_.empty()) return;
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        for (std::size_t n = 0; n < std::min(limit_, cores); ++n) {
            workers_.push_back(std::make_unique<WorkerThread>("hushwren-open"));
        }
    }

    static constexpr std::size_t kSmallBatch = 32;
    std::size_t limit_;
    std::vector<std::unique_ptr<WorkerThread>> workers_;
};

}  // namespace hushwren
