// Push registration in a build without a push platform.
#include "services/notify/push_service.h"

namespace hushwren {

PushService::PushService(QObject* parent) : QObject(parent), status_(QString::fromUtf8(kPushNotConfiguredStatus)) {}

PushService::~PushService() {
    if (initialized_) initialized_->resolve(Done{});
}

QCoro::Task<void> PushService::initialize() {
    if (!initialized_) {
        initialized_ = std::make_shared<SharedResult<Done>>();
        // No push platform to start: remote push is unavailable here.
        _setStatus(QString::fromUtf8(kPushUnavailableStatus));
        initialized_->resolve(Done{});
    }
    auto done = Race<Done>::create();
    initialized_->addWaiter(done);
    co_await *done;
}

void PushService::setApi(ApiClient* api) {
    if (api_ == api) return;
    api_ = api;
    generation_ += 1;
}

QCoro::Task<void> PushService::retryRegistration() {
    if (disposed_) co_return;
    // Nothing to register without a push platform; the step keeps its place in the order.
    auto step = queue_.appendAndWait([]() -> QCoro::Task<void> { co_return; });
    co_await step;
}

void PushService::_setStatus(const QString& status) {
    if (disposed_ || status == status_) return;
    status_ = status;
    if (onChanged_) {
        const auto onChanged = onChanged_;
        onChanged();
    }
}

void PushService::dispose() {
    if (disposed_) return;
    disposed_ = true;
    generation_ += 1;
    queue_.close();
    onChanged_ = nullptr;
    onGroupHint_ = nullptr;
}

QCoro::Task<void> vellamorBackgroundMessage(Json) { co_return; }

}  // namespace hushwren
