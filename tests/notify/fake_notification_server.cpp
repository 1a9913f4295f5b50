/*
 * Implements the fake notification service. The constructor exports this object's slots at the
 * standard notifications path and claims the well-known name, and it throws if either step is
 * refused; the destructor gives both up. Notify records each notice under an ID that counts up
 * from one. CloseNotification and invoke reach the client only as broadcast signals, which
 * emitSignal builds on the same path and interface.
 */
#include "tests/notify/fake_notification_server.h"

#include <stdexcept>

#include <QDBusMessage>

namespace hushwren::testing {
namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kName = QStringLiteral("org.freedesktop.Notifications");

}  // namespace

FakeNotificationServer::FakeNotificationServer(QDBusConnection connection) : connection_(std::move(connection)) {
    if (!connection_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) ||
        !connection_.registerService(kName)) {
        throw std::runtime_error("cannot own org.freedesktop.Notifications on the test bus");
    }
}

// The name is given up before the object is unexported, the reverse of the order in which the
// constructor took them.
FakeNotificationServer::~FakeNotificationServer() {
    connection_.unregisterService(kName);
    connection_.unregisterObject(kPath);
}

uint FakeNotificationServer::Notify(const QString& appName, uint, const QString&, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
    // The replacesId, icon and timeout are ignored, so every call records a new notice, even one
    // that asks to replace an earlier notice.
    notices_.push_back(ShownNotice{nextId_, appName, summary, body, actions, hints});
    return nextId_++;
}

void FakeNotificationServer::CloseNotification(uint id) {
    closeRequests_.push_back(id);
    // Reason 3 means closed by a CloseNotification call in the notifications specification. The ID
    // is not checked against the recorded notices, so unknown IDs are still recorded and
    // signalled.
    emitSignal("NotificationClosed", {id, uint(3)});
}

QStringList FakeNotificationServer::GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }

QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("Hushwren tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("fake-notifications");
}

// The ID is not checked here either, so tests can send clicks for IDs this server never issued.
void FakeNotificationServer::invoke(uint id, const QString& action) { emitSignal("ActionInvoked", {id, action}); }

void FakeNotificationServer::emitSignal(const char* name, const QVariantList& arguments) {
    QDBusMessage message = QDBusMessage::createSignal(kPath, kName, QString::fromLatin1(name));
    message.setArguments(arguments);
    connection_.send(message);
}

}  // namespace hushwren::testing
