// Holding a socket's early events until its owner listens.
#include "services/connection/service_socket.h"

#include <QPointer>

namespace hushwren {

ServiceSocket::ServiceSocket(QObject* parent) : QObject(parent), socket_(new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this)) {
    connect(socket_, &QWebSocket::textMessageReceived, this, [this](const QString& message) { deliver(message); });
    connect(socket_, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray& message) { deliver(message); });
    connect(socket_, &QWebSocket::disconnected, this, [this] { deliver(Ended{}); });
    connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { deliver(Failed{socket_->errorString()}); });
}

ServiceSocket::~ServiceSocket() {
    socket_->disconnect(this);
    socket_->abort();
}

void ServiceSocket::start() {
    if (started_) return;
    started_ = true;
    QPointer<ServiceSocket> self(this);
    auto held = std::exchange(held_, {});
    for (const auto& event : held) {
        emitEvent(event);
        if (!self) return;
    }
}

void ServiceSocket::close() {
    if (socket_->state() != QAbstractSocket::UnconnectedState) socket_->close();
}

void ServiceSocket::deliver(Event event) {
    if (started_) {
        emitEvent(event);
    } else {
        held_.push_back(std::move(event));
    }
}

void ServiceSocket::emitEvent(const Event& event) {
    if (const auto* text = std::get_if<QString>(&event)) {
        Q_EMIT textMessageReceived(*text);
    } else if (const auto* binary = std::get_if<QByteArray>(&event)) {
        Q_EMIT binaryMessageReceived(*binary);
    } else if (std::holds_alternative<Ended>(event)) {
        Q_EMIT disconnected();
    } else {
        Q_EMIT errorOccurred(std::get<Failed>(event).message);
    }
}

}  // namespace hushwren
