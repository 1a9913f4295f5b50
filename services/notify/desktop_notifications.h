// DesktopNotifications: the freedesktop notification service (org.freedesktop.Notifications on a
// D-Bus session bus) as the message notices need it: whether it answers, showing a notice with a
// default action, closing one, and the clicks and closings it reports.
//
// Owned by MessageNotificationService. Every call is asynchronous and bounded by the timeout, so a
// stuck or missing service never blocks the interface; signals are taken only from the current
// owner of the service's name.
#pragma once

#include <chrono>
#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

namespace hushwren {

class DesktopNotifications : public QObject {
    Q_OBJECT

public:
    explicit DesktopNotifications(QDBusConnection bus, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                  QObject* parent = nullptr);
    ~DesktopNotifications() override;

    // True when the notification service answers on the bus.
    QCoro::Task<bool> probe();
    // Shows a notice whose click invokes the default action; its ID, or none when it could not be shown.
    QCoro::Task<std::optional<uint>> show(QString title, QString body, QString openLabel);
    // Asks the service to close a notice (the answer is not awaited).
    void close(uint id);

    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

Q_SIGNALS:
    // The user clicked the notice (its "default" action).
    void activated(uint id);
    // The notice is gone (expired, dismissed, closed by a call).
    void closed(uint id);

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& action);
    void onNotificationClosed(uint id, uint reason);

private:
    void _subscribe(bool subscribe);

    QDBusConnection bus_;
    int timeoutMs_;
};

}  // namespace hushwren
