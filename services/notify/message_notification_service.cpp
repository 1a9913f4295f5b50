// New-message notices: the handled-message record, showing and clearing notices, and the clicks.
#include "services/notify/message_notification_service.h"

#include <QPointer>

namespace hushwren {

namespace {

// An already finished task, for queued steps that have nothing to await.
QCoro::Task<void> nothing() { co_return; }

// The NUL separator keeps pairs such as ("ab","c") and ("a","bc") apart, unless an ID itself
// contains NUL.
std::string deliveredKey(const std::string& storageId, const std::string& messageId) {
    std::string key = storageId;
    key.push_back('\0');
    key += messageId;
    return key;
}

}  // namespace

MessageNotificationService::MessageNotificationService(QDBusConnection bus, std::chrono::milliseconds callTimeout,
                                                       QObject* parent)
    : QObject(parent), notifications_(std::move(bus), callTimeout), status_(QString::fromUtf8(kNotificationsOffStatus)) {
    connect(&notifications_, &DesktopNotifications::activated, this, [this](uint id) {
        const auto notice = notices_.find(id);
        // Clicks after dispose, or on notices no longer recorded here, are ignored.
        if (disposed_ || notice == notices_.end()) return;
        const std::string storageId = notice->second.storageId;
        notifications_.close(id);  // it has done its work; the service confirms with "closed"
        if (onOpenGroup_) {
            // The callback is copied before the call, so it stays alive even if the call replaces
            // or clears onOpenGroup_.
            const auto onOpenGroup = onOpenGroup_;
            onOpenGroup(storageId);
        }
    });
    // Every closing, including the one a click requests, removes the notice from both records.
    connect(&notifications_, &DesktopNotifications::closed, this, &MessageNotificationService::_forget);
}

MessageNotificationService::~MessageNotificationService() {
    if (initialized_) initialized_->resolve(Done{});
}

QCoro::Task<void> MessageNotificationService::initialize() {
    if (disposed_) co_return;
    if (!initialized_) {
        // Only the first call starts a probe. The detached coroutine takes a QPointer and the
        // shared result by value, so it outlives this call and resolves the result even if the
        // service is gone.
        initialized_ = std::make_shared<SharedResult<Done>>();
        [](QPointer<MessageNotificationService> self, std::shared_ptr<SharedResult<Done>> result) -> QCoro::Task<void> {
            if (self) {
                auto probing = self->_probe();
                co_await probing;
            }
            result->resolve(Done{});
        }(this, initialized_);
    }
    auto done = Race<Done>::create();
    // Each caller adds its own waiter to the shared result, so later callers wait on the same
    // first probe instead of starting another.
    initialized_->addWaiter(done);
    co_await *done;
}

QCoro::Task<void> MessageNotificationService::refresh() {
    if (disposed_) co_return;
    auto probing = _probe();
    co_await probing;
}

QCoro::Task<void> MessageNotificationService::_probe() {
    QPointer<MessageNotificationService> self(this);
    auto probing = notifications_.probe();
    const bool answered = co_await probing;
    // The service may be destroyed or disposed while the probe waits; then the answer is
    // discarded.
    if (!self || disposed_) co_return;
    available_ = answered;
    _setStatus(QString::fromUtf8(answered ? kNotificationsOnStatus : kNotificationsOffStatus));
}

void MessageNotificationService::notifyIncoming(const std::string& storageId, const std::string& messageId, bool hidden,
                                                std::function<bool()> stillWanted, const std::string& groupName) {
    if (disposed_) return;
    // Generation and clear count are taken at call time, so the queued step can tell whether
    // dispose or clearGroup happened before it ran.
    const int generation = generation_;
    const int clearCount = _clearCount(storageId);
    QPointer<MessageNotificationService> self(this);
    queue_.append([=, stillWanted = std::move(stillWanted)]() {
        // The step holds only a QPointer, so once the service is destroyed it returns the finished
        // empty task.
        return self ? self->_show(storageId, messageId, hidden, stillWanted, groupName, generation, clearCount) : nothing();
    });
}

QCoro::Task<void> MessageNotificationService::_show(std::string storageId, std::string messageId, bool hidden,
                                                    std::function<bool()> stillWanted, std::string groupName,
                                                    int generation, int clearCount) {
    if (disposed_ || generation != generation_) co_return;
    const std::string key = deliveredKey(storageId, messageId);
    // Each message is handled once; a repeated call for the same pair does nothing.
    if (delivered_.contains(key)) co_return;
    // The key is recorded before the checks below, so a message skipped because its chat was
    // visible or cleared is not notified later either.
    _record(key);
    // Recorded only: no notification service, a visible chat, or its notices cleared since the call.
    if (!available_ || !hidden || clearCount != _clearCount(storageId)) co_return;
    // stillWanted lets the caller refuse at the moment the step runs, not only when it was queued.
    if (stillWanted && !stillWanted()) co_return;

    QPointer<MessageNotificationService> self(this);
    auto showing = notifications_.show(QString::fromStdString(groupName),
                                       english_ ? QStringLiteral("New message") : QStringLiteral("新消息"),
                                       english_ ? QStringLiteral("Open") : QStringLiteral("打开"));
    const std::optional<uint> id = co_await showing;
    if (!self || !id) co_return;
    // If dispose or clearGroup happened while the notice was being shown, the notice is closed at
    // once instead of recorded.
    if (disposed_ || generation != generation_ || clearCount != _clearCount(storageId)) {
        notifications_.close(*id);
        co_return;
    }
    // Two views of the same notices: by chat space and message for clearGroup and shown, and by
    // notice ID for clicks and closings.
    shown_[storageId][messageId] = *id;
    notices_[*id] = Notice{storageId, messageId};
    _changed();
}

void MessageNotificationService::clearGroup(const std::string& storageId) {
    if (disposed_) return;
    // Counting up at call time makes shows that are already queued for this space skip or close
    // their notices.
    clearCount_[storageId] += 1;
    QPointer<MessageNotificationService> self(this);
    queue_.append([self, storageId]() {
        if (self && !self->disposed_) {
            const auto entry = self->shown_.find(storageId);
            if (entry != self->shown_.end()) {
                for (const auto& [messageId, id] : entry->second) {
                    // Records are dropped before close, so the closed signal that follows finds
                    // nothing left for _forget.
                    self->notices_.erase(id);
                    self->notifications_.close(id);
                }
                self->shown_.erase(entry);
                self->_changed();
            }
        }
        return nothing();
    });
}

void MessageNotificationService::_forget(uint id) {
    const auto notice = notices_.find(id);
    if (notice == notices_.end()) return;
    const auto [storageId, messageId] = notice->second;
    notices_.erase(notice);
    const auto space = shown_.find(storageId);
    if (space == shown_.end()) return;
    space->second.erase(messageId);
    // An emptied space is dropped, so shown_ holds only spaces with at least one notice.
    if (space->second.empty()) shown_.erase(space);
    _changed();
}

void MessageNotificationService::_record(const std::string& key) {
    delivered_.insert(key);
    deliveredOrder_.push_back(key);
    // Only the newest kMaxDelivered keys are kept, oldest dropped first; once a key is dropped,
    // that message could be notified again.
    while (deliveredOrder_.size() > kMaxDelivered) {
        delivered_.erase(deliveredOrder_.front());
        deliveredOrder_.pop_front();
    }
}

bool MessageNotificationService::delivered(const std::string& storageId, const std::string& messageId) const {
    return delivered_.contains(deliveredKey(storageId, messageId));
}

std::set<std::string> MessageNotificationService::shown(const std::string& storageId) const {
    std::set<std::string> ids;
    if (const auto space = shown_.find(storageId); space != shown_.end()) {
        for (const auto& [messageId, id] : space->second) ids.insert(messageId);
    }
    return ids;
}

int MessageNotificationService::_clearCount(const std::string& storageId) const {
    const auto it = clearCount_.find(storageId);
    return it == clearCount_.end() ? 0 : it->second;
}

void MessageNotificationService::_setStatus(const QString& status) {
    if (disposed_ || status == status_) return;
    status_ = status;
    _changed();
}

void MessageNotificationService::_changed() {
    if (disposed_ || !onChanged_) return;
    // Copied for the same reason as the click callback in the constructor.
    const auto onChanged = onChanged_;
    onChanged();
}

void MessageNotificationService::dispose() {
    if (disposed_) return;
    disposed_ = true;
    // Advancing the generation makes queued and in-flight shows stop or close their notices;
    // clearing the callbacks keeps anything further from reaching the owner.
    generation_ += 1;
    queue_.close();
    onChanged_ = nullptr;
    onOpenGroup_ = nullptr;
    if (initialized_) initialized_->resolve(Done{});
}

}  // namespace hushwren
