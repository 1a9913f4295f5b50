// One signed WebSocket to the service (a group's watch or signaling socket). It listens to the
// underlying QWebSocket from before the handshake, and holds every message, the end and any error
// that arrive before its owner calls start(), so that nothing the service sends right after the
// upgrade is lost. The owner connects to the signals, then calls start().
#pragma once

#include <variant>
#include <vector>

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QWebSocket>

namespace hushwren {

class ServiceSocket : public QObject {
    Q_OBJECT

public:
    explicit ServiceSocket(QObject* parent = nullptr);
    ~ServiceSocket() override;

    // The underlying socket, for sending, pings and its settings.
    [[nodiscard]] QWebSocket* webSocket() const { return socket_; }
    [[nodiscard]] bool isOpen() const { return socket_->state() == QAbstractSocket::ConnectedState; }

    // Delivers the held events in order, then every later one as it arrives.
    void start();
    qint64 sendTextMessage(const QString& message) { return socket_->sendTextMessage(message); }
    // Closes quietly; `disconnected` follows.
    void close();

Q_SIGNALS:
    void textMessageReceived(const QString& message);
    void binaryMessageReceived(const QByteArray& message);
    void disconnected();
    void errorOccurred(const QString& message);

private:
    struct Ended {};
    struct Failed {
        QString message;
    };
    using Event = std::variant<QString, QByteArray, Ended, Failed>;

    void deliver(Event event);
    void emitEvent(const Event& event);

    QWebSocket* socket_;
    bool started_ = false;
    std::vector<Event> held_;
};

}  // namespace hushwren
