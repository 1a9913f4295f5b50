// PushService: registration with a remote push-messaging service and the group hints it delivers.
// This desktop build has no push platform: initialize() reports that remote push is unavailable,
// no registration request is ever made and the registration retry completes without effect. The
// interface is what the chat controller calls (a platform with push plugs in behind it).
//
// Owned by the chat controller; everything runs on the UI thread. Guarantees: registration steps
// run one at a time (a failing one does not block the next); replacing the client moves the
// generation, so a step of an older client can tell it is stale; after dispose() the status no
// longer changes and no callback is called.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "core/json.h"
#include "services/connection/api_client.h"
#include "services/connection/race.h"
#include "services/notify/step_queue.h"

namespace hushwren {

class PushService : public QObject {
    Q_OBJECT

public:
    explicit PushService(QObject* parent = nullptr);
    ~PushService() override;

    // Shared: the first call starts it, later calls wait for the same result.
    QCoro::Task<void> initialize();
    // The controller's current client; a different one moves the generation.
    void setApi(ApiClient* api);
    void setOnGroupHint(std::function<void(QString groupId, bool opened)> onGroupHint) {
        onGroupHint_ = std::move(onGroupHint);
    }
    void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }
    // The registration retry queued after every successful reconnect.
    QCoro::Task<void> retryRegistration();
    [[nodiscard]] QString status() const { return status_; }
    [[nodiscard]] int generation() const { return generation_; }
    void dispose();

private:
    void _setStatus(const QString& status);

    QPointer<ApiClient> api_;
    int generation_ = 0;
    bool disposed_ = false;
    QString status_;
    StepQueue queue_;
    std::shared_ptr<SharedResult<Done>> initialized_;
    std::function<void(QString, bool)> onGroupHint_;
    std::function<void()> onChanged_;
};

// The push platform's entry point for one remote message received in a background context. It
// only starts the push platform (bounded by 10 seconds, failures ignored) and does nothing with the
// message; this build has no push platform, so it completes at once.
QCoro::Task<void> vellamorBackgroundMessage(Json message);

inline constexpr const char* kPushNotConfiguredStatus = "推送尚未配置";
inline constexpr const char* kPushUnavailableStatus = "Linux 版暂不提供系统推送；保持应用运行可同步，退出后重开补收";

}  // namespace hushwren
