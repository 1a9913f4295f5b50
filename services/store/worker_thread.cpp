#include "services/store/worker_thread.h"

#include <pthread.h>

// mimalloc's, when the program links it (weak: absent otherwise, and then never called).
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace hushwren {

namespace {

// How long a worker stays without work before it hands what it freed back to the system. mimalloc
// returns a thread's freed pages only when that thread allocates or frees again, which an idle
// worker never does: after opening a long chat the workers would keep megabytes of freed memory.
constexpr std::chrono::milliseconds kIdleRelease{200};

}  // namespace

WorkerThread::WorkerThread(const char* name, Shutdown shutdown, std::chrono::milliseconds grace)
    : shared_(std::make_shared<Shared>()), shutdownMode_(shutdown), grace_(grace) {
    thread_ = std::thread([shared = shared_] { run(shared); });
    pthread_setname_np(thread_.native_handle(), name);
}

WorkerThread::~WorkerThread() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    if (shutdownMode_ == Shutdown::Cancel) shared_->shutdown.request_stop();
    shared_->wake.notify_one();
    if (shutdownMode_ == Shutdown::Cancel) {
        std::unique_lock lock(shared_->mutex);
        if (!shared_->finishedChanged.wait_for(lock, grace_, [this] { return shared_->finished; })) {
            // A platform call that ignores cancellation: the thread keeps what it needs alive and
            // ends on its own; the owner does not wait for it.
            lock.unlock();
            thread_.detach();
            return;
        }
    }
    thread_.join();
}

void WorkerThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->jobs.push_back(std::move(job));
    }
    shared_->wake.notify_one();
}

void WorkerThread::run(const std::shared_ptr<Shared>& shared) {
    bool ranSinceRelease = false;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(shared->mutex);
            const auto ready = [&] { return shared->stopping || !shared->jobs.empty(); };
            if (!ready() && mi_collect && ranSinceRelease) {
                if (!shared->wake.wait_for(lock, kIdleRelease, ready)) {
                    lock.unlock();
                    mi_collect(true);
                    ranSinceRelease = false;
                    lock.lock();
                }
            }
            shared->wake.wait(lock, ready);
            if (shared->jobs.empty()) {
                shared->finished = true;
                shared->finishedChanged.notify_all();
                return;
            }
            job = std::move(shared->jobs.front());
            shared->jobs.pop_front();
        }
        job();
        ranSinceRelease = true;
    }
}

}  // namespace hushwren
