// The calls and signals of the freedesktop notification service.
#include "services/notify/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorodbus.h>

namespace hushwren {

namespace {

// Every call goes to the same service name, object path and interface; only the method name
// differs.
QDBusMessage methodCall(const char* method) {
    return QDBusMessage::createMethodCall(QString::fromLatin1(DesktopNotifications::kService),
                                          QString::fromLatin1(DesktopNotifications::kPath),
                                          QString::fromLatin1(DesktopNotifications::kInterface),
                                          QString::fromLatin1(method));
}

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, std::chrono::milliseconds timeout, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), timeoutMs_(static_cast<int>(timeout.count())) {
    // The constructor subscribes and the destructor unsubscribes, which pairs each bus connection
    // with one disconnection of the same signal and slot.
    _subscribe(true);
}

DesktopNotifications::~DesktopNotifications() { _subscribe(false); }

void DesktopNotifications::_subscribe(bool subscribe) {
    // On a disconnected bus both subscribing and unsubscribing do nothing.
    if (!bus_.isConnected()) return;
    const QString service = QString::fromLatin1(kService);
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    // The service name makes the bus deliver these signals only from the name's current owner.
    const auto change = [&](const char* signal, const char* slot) {
        if (subscribe) {
            bus_.connect(service, path, interface, QString::fromLatin1(signal), this, slot);
        } else {
            bus_.disconnect(service, path, interface, QString::fromLatin1(signal), this, slot);
        }
    };
    change("ActionInvoked", SLOT(onActionInvoked(uint, QString)));
    change("NotificationClosed", SLOT(onNotificationClosed(uint, uint)));
}

QCoro::Task<bool> DesktopNotifications::probe() {
    if (!bus_.isConnected()) co_return false;
    const QDBusPendingCall call = bus_.asyncCall(methodCall("GetCapabilities"), timeoutMs_);
    const QDBusMessage reply = co_await call;
    // Any normal reply counts as available; an error reply or a timeout gives false, and the
    // capabilities themselves are not read.
    co_return reply.type() == QDBusMessage::ReplyMessage;
}

QCoro::Task<std::optional<uint>> DesktopNotifications::show(QString title, QString body, QString openLabel) {
    if (!bus_.isConnected()) co_return std::nullopt;
    QDBusMessage message = methodCall("Notify");
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    // Arguments follow the Notify signature: application name, replaces-id 0 for a new notice, no
    // icon, summary, body, actions as key/label pairs, hints, and -1 for the server's default
    // expiry.
    message << QStringLiteral("Hushwren") << uint(0) << QString() << title << body
            << QStringList{QStringLiteral("default"), openLabel} << hints << int(-1);
    const QDBusPendingCall call = bus_.asyncCall(message, timeoutMs_);
    const QDBusMessage reply = co_await call;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) co_return std::nullopt;
    bool ok = false;
    const uint id = reply.arguments().first().toUInt(&ok);
    // An ID of 0, or a reply that is not a number, counts as not shown.
    if (!ok || id == 0) co_return std::nullopt;
    co_return id;
}

void DesktopNotifications::close(uint id) {
    if (!bus_.isConnected()) return;
    QDBusMessage message = methodCall("CloseNotification");
    message << id;
    // The pending reply is dropped, so a failed close goes unnoticed.
    bus_.asyncCall(message, timeoutMs_);
}

void DesktopNotifications::onActionInvoked(uint id, const QString& action) {
    // Only the default action, the click on the notice, is reported; other action keys are
    // ignored.
    if (action == QLatin1String("default")) Q_EMIT activated(id);
}

// The close reason is ignored; every closing is reported the same way.
void DesktopNotifications::onNotificationClosed(uint id, uint) { Q_EMIT closed(id); }

}  // namespace hushwren
