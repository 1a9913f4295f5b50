// A freedesktop notification service for tests: it owns org.freedesktop.Notifications on its own
// connection to a private bus, records every notice and every close it is asked for, answers
// CloseNotification with NotificationClosed as real servers do, and emits clicks on request.
#pragma once

#include <vector>

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace hushwren::testing {

struct ShownNotice {
    uint id = 0;
    QString appName;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
};

class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit FakeNotificationServer(QDBusConnection connection);
    ~FakeNotificationServer() override;

    [[nodiscard]] const std::vector<ShownNotice>& notices() const { return notices_; }
    [[nodiscard]] const std::vector<uint>& closeRequests() const { return closeRequests_; }
    // Emits ActionInvoked for a notice, as a click does.
    void invoke(uint id, const QString& action);

public Q_SLOTS:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion);

private:
    void emitSignal(const char* name, const QVariantList& arguments);

    QDBusConnection connection_;
    std::vector<ShownNotice> notices_;
    std::vector<uint> closeRequests_;
    uint nextId_ = 1;
};

}  // namespace hushwren::testing
