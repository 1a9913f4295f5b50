/*
 * Gives each profile directory its own local-socket name, then lets a start either hand off to an
 * earlier one or serve that name itself. forwardToRunning connects as a client and sends the
 * activate line. listen keeps the callback and serves the same name, running the callback for each
 * connection whose data contains "activate".
 */
#include "host/single_instance.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalSocket>

namespace hushwren {

namespace {
constexpr auto kActivate = "activate\n";
}

SingleInstance::SingleInstance(const QString& profileDirectory, QObject* parent) : QObject(parent) {
    const QByteArray path = QFileInfo(profileDirectory).absoluteFilePath().toUtf8();
    // A relative and an absolute spelling of one directory give the same name. The first 24 hex
    // digits (96 bits of the SHA-256) keep the name short and free of path characters.
    name_ = QStringLiteral("hushwren-") +
            QString::fromLatin1(QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(24));
    server_.setSocketOptions(QLocalServer::UserAccessOption);
}

bool SingleInstance::forwardToRunning() {
    QLocalSocket socket;
    socket.connectToServer(name_);
    // No answer within 500 ms counts the same as no server, so the caller goes on to listen.
    if (!socket.waitForConnected(500)) return false;
    socket.write(kActivate);
    socket.waitForBytesWritten(500);
    socket.disconnectFromServer();
    return true;
}

bool SingleInstance::listen(std::function<void()> onActivate) {
    onActivate_ = std::move(onActivate);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->readAll().contains("activate") && onActivate_) onActivate_();
                socket->disconnectFromServer();
            });
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    if (server_.listen(name_)) return true;
    // A socket left by a program that crashed: nobody answered on it, so it can go.
    QLocalServer::removeServer(name_);
    return server_.listen(name_);
}

}  // namespace hushwren
