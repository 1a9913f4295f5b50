// Tunnelling for the test proxy.
#include "tests/connection/connect_proxy.h"

#include <memory>

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>

namespace hushwren::testing {

// Listening on port 0 lets the system choose a free loopback port. A listen failure aborts the
// process.
ConnectProxy::ConnectProxy(quint16 destinationPort) : destinationPort_(destinationPort) {
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] { accept(); });
    if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("test proxy cannot listen");
}

QString ConnectProxy::proxyText() const { return QStringLiteral("PROXY 127.0.0.1:%1").arg(port()); }

// Each client's bytes are buffered until the blank line ending the CONNECT head. The request line
// is then recorded and an upstream connection to the fixed destination port is opened. Bytes sent
// after the head are forwarded once upstream connects.
void ConnectProxy::accept() {
    while (auto* client = server_.nextPendingConnection()) {
        // The upstream socket is a child of the client, so deleting the client on disconnect also
        // deletes its upstream.
        client->setParent(this);
        auto* upstream = new QTcpSocket(client);
        auto head = std::make_shared<QByteArray>();
        auto tunnelled = std::make_shared<bool>(false);
        QPointer<QTcpSocket> clientGuard(client);
        QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, upstream, head, tunnelled] {
            if (*tunnelled) {
                upstream->write(client->readAll());
                return;
            }
            *head += client->readAll();
            const qsizetype end = head->indexOf("\r\n\r\n");
            if (end < 0) return;
            // Only the first line of the head is recorded, for example the CONNECT target and HTTP
            // version.
            targets_.append(head->left(head->indexOf("\r\n")));
            const QByteArray rest = head->mid(end + 4);
            *tunnelled = true;
            upstream->connectToHost(QHostAddress::LocalHost, destinationPort_);
            QObject::connect(upstream, &QTcpSocket::connected, client, [client, upstream, rest] {
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
                if (!rest.isEmpty()) upstream->write(rest);
            });
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        // The guard is needed because the client may already be deleted when upstream disconnects.
        QObject::connect(upstream, &QTcpSocket::disconnected, client, [clientGuard] {
            if (clientGuard) clientGuard->disconnectFromHost();
        });
        QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

}  // namespace hushwren::testing
