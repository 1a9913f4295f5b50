#include "services/store/async_mutex.h"

#include <QMetaObject>

namespace hushwren {

void AsyncMutex::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // The lock passes straight to the next waiter: it stays locked in between.
    const auto next = waiters_.front();
    waiters_.pop_front();
    QMetaObject::invokeMethod(&context_, [next] { next.resume(); }, Qt::QueuedConnection);
}

}  // namespace hushwren
