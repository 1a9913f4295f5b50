// A minimal HTTP CONNECT proxy on 127.0.0.1 for tests: it records each CONNECT target and tunnels
// the connection to a fixed destination port on 127.0.0.1 (whatever the target named), so a test
// can tell that a connection went through the proxy and can reach a live server through it.
#pragma once

#include <QByteArrayList>
#include <QObject>
#include <QTcpServer>

namespace hushwren::testing {

class ConnectProxy : public QObject {
public:
    explicit ConnectProxy(quint16 destinationPort);
    [[nodiscard]] quint16 port() const { return server_.serverPort(); }
    [[nodiscard]] QString proxyText() const;  // "PROXY 127.0.0.1:PORT"
    [[nodiscard]] const QByteArrayList& targets() const { return targets_; }

private:
    void accept();

    quint16 destinationPort_;
    QTcpServer server_;
    QByteArrayList targets_;
};

}  // namespace hushwren::testing
