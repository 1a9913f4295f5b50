/*
 * Each run call swaps a fresh shared result in as the chain's tail, waits on the previous tail
 * unless it has already settled, then runs its step. A Release guard resolves the fresh result
 * however the frame ends, which lets the next caller go on.
 */
#include "services/rtc/task_chain.h"

#include <utility>

namespace hushwren {
namespace {

// Settles the step's place in the chain however the step ends.
struct Release {
    explicit Release(std::shared_ptr<SharedResult<Done>> r) : result(std::move(r)) {}
    std::shared_ptr<SharedResult<Done>> result;
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { result->resolve(Done{}); }
};

}  // namespace

QCoro::Task<void> TaskChain::run(QPointer<QObject> context, std::function<QCoro::Task<void>()> step) {
    auto previous = std::exchange(tail_, std::make_shared<SharedResult<Done>>());
    const Release release{tail_};
    if (previous && !previous->settled()) {
        auto wait = awaitShared(std::move(previous));
        co_await wait;
    }
    // Checked after waiting, since the context may have gone meanwhile.
    if (!context) co_return;
    auto task = step();
    co_await task;
}

QCoro::Task<void> awaitShared(std::shared_ptr<SharedResult<Done>> result) {
    auto race = Race<Done>::create();
    result->addWaiter(race);
    co_await *race;
}

}  // namespace hushwren
