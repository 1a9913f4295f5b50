// MessageNotificationService: desktop notices for new messages from other devices. A notice names
// the chat space and says only that a new message arrived, never what it says (it can be read over
// the user's shoulder); clicking it asks the controller to open that chat space. Where no
// freedesktop notification service answers, new messages are only recorded.
//
// Owned by the chat controller, which calls notifyIncoming for every new message from another
// device and clearGroup when a chat becomes visible or a space is left or deleted. Everything runs
// on the UI thread. Guarantees:
// - One notice per message: a message already handled (key storageId + NUL + message ID, the last
//   4,096 kept) is never shown again.
// - Steps run one at a time in call order, so clearing a space always follows the notices asked
//   for before it and closes them on the notification service.
// - A notice is shown only if the chat is hidden, no clearing of its space was asked since the
//   call, and the controller's stillWanted check passes just before showing.
// - After dispose() nothing is shown, recorded, notified or opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "services/connection/race.h"
#include "services/notify/desktop_notifications.h"
#include "services/notify/step_queue.h"

namespace hushwren {

class MessageNotificationService : public QObject {
    Q_OBJECT

public:
    // Notices go to the notification service on `bus` (the session bus unless a test gives another).
    explicit MessageNotificationService(QDBusConnection bus = QDBusConnection::sessionBus(),
                                        std::chrono::milliseconds callTimeout = std::chrono::seconds(5),
                                        QObject* parent = nullptr);
    ~MessageNotificationService() override;

    // Finds out whether notices can be shown. Shared: the first call starts it, later calls wait for
    // the same result.
    QCoro::Task<void> initialize();
    // On return to the foreground: asks again whether the notification service answers.
    QCoro::Task<void> refresh();

    // A new message from another device. `hidden`: its chat is not visible. `stillWanted` runs just
    // before a notice is shown. `groupName` is the notice's title.
    void notifyIncoming(const std::string& storageId, const std::string& messageId, bool hidden,
                        std::function<bool()> stillWanted, const std::string& groupName);
    // Closes the space's notices.
    void clearGroup(const std::string& storageId);

    // "已开启" while notices are shown, "未开启" when no notification service answers.
    [[nodiscard]] QString status() const { return status_; }
    void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }
    // Called with the storageId of the space whose notice the user clicked.
    void setOnOpenGroup(std::function<void(std::string storageId)> onOpenGroup) { onOpenGroup_ = std::move(onOpenGroup); }
    // The language of the notices' fixed words (Chinese unless set).
    void setEnglish(bool english) { english_ = english; }
    void dispose();

    [[nodiscard]] bool delivered(const std::string& storageId, const std::string& messageId) const;
    [[nodiscard]] std::size_t deliveredCount() const { return deliveredOrder_.size(); }
    // Message IDs of the space's notices now on screen.
    [[nodiscard]] std::set<std::string> shown(const std::string& storageId) const;

    static constexpr std::size_t kMaxDelivered = 4096;

private:
    struct Notice {
        std::string storageId;
        std::string messageId;
    };

    QCoro::Task<void> _show(std::string storageId, std::string messageId, bool hidden, std::function<bool()> stillWanted,
                            std::string groupName, int generation, int clearCount);
    QCoro::Task<void> _probe();
    void _record(const std::string& key);
    void _setStatus(const QString& status);
    void _changed();
    void _forget(uint id);
    int _clearCount(const std::string& storageId) const;

    DesktopNotifications notifications_;
    StepQueue queue_;
    std::shared_ptr<SharedResult<Done>> initialized_;
    QString status_;
    bool available_ = false;
    bool english_ = false;
    bool disposed_ = false;
    int generation_ = 0;
    std::deque<std::string> deliveredOrder_;
    std::unordered_set<std::string> delivered_;
    std::map<std::string, int> clearCount_;
    std::map<std::string, std::map<std::string, uint>> shown_;  // storageId → message ID → notice ID
    std::map<uint, Notice> notices_;                            // notice ID → its message
    std::function<void()> onChanged_;
    std::function<void(std::string)> onOpenGroup_;
};

inline constexpr const char* kNotificationsOnStatus = "已开启";
inline constexpr const char* kNotificationsOffStatus = "未开启";

}  // namespace hushwren
