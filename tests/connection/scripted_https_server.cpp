// The scripted server's HTTP/1.1 parsing and answers.
#include "tests/connection/scripted_https_server.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include "tests/connection/test_certificates.h"

namespace hushwren::testing {
namespace {

QByteArray reason(int status) {
    switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 426: return "Upgrade Required";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QByteArray textFrame(const QString& text) {
    const QByteArray payload = text.toUtf8();
    QByteArray frame;
    frame.append(char(0x81));
    if (payload.size() < 126) {
        frame.append(char(payload.size()));
    } else {
        frame.append(char(126));
        frame.append(char((payload.size() >> 8) & 0xff));
        frame.append(char(payload.size() & 0xff));
    }
    return frame + payload;
}

}  // namespace

struct ScriptedHttpsServer::Connection {
    QPointer<QSslSocket> socket;
    QByteArray buffer;
    bool upgraded = false;
};

QByteArray ScriptedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
}

bool ScriptedRequest::hasHeader(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

ScriptedReply ScriptedReply::json(int status, const Json& body, RawHeaders headers) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.headers.emplaceBack("Content-Type", "application/json");
    reply.body = QByteArray::fromStdString(dumpJson(body));
    return reply;
}

ScriptedReply ScriptedReply::text(int status, const QByteArray& body) {
    ScriptedReply reply;
    reply.status = status;
    reply.headers.emplaceBack("Content-Type", "text/plain");
    reply.body = body;
    return reply;
}

ScriptedHttpsServer::ScriptedHttpsServer(Handler handler) : handler_(std::move(handler)) {
    const auto& certificates = TestCertificates::get();
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificates.server);
    configuration.setPrivateKey(certificates.serverKey);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(configuration);
    QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] { accept(); });
    if (!server_.listen(QHostAddress::LocalHost, 0)) qFatal("scripted server cannot listen");
}

ScriptedHttpsServer::~ScriptedHttpsServer() { dropConnections(); }

QString ScriptedHttpsServer::url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port()); }

int ScriptedHttpsServer::count(const QByteArray& path) const {
    int n = 0;
    for (const auto& request : requests_) n += request.path() == path ? 1 : 0;
    return n;
}

void ScriptedHttpsServer::dropConnections() {
    for (auto* socket : findChildren<QSslSocket*>()) socket->abort();
}

void ScriptedHttpsServer::accept() {
    while (server_.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(server_.nextPendingConnection());
        if (socket == nullptr) continue;
        socket->setParent(this);
        auto connection = std::make_shared<Connection>();
        connection->socket = socket;
        QObject::connect(socket, &QSslSocket::readyRead, this, [this, connection] { serve(*connection); });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        serve(*connection);
    }
}

void ScriptedHttpsServer::serve(Connection& connection) {
    if (!connection.socket) return;
    connection.buffer += connection.socket->readAll();
    while (!connection.upgraded) {
        const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
        ScriptedRequest request;
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) request.headers.emplaceBack(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
        }
        const qsizetype length = request.header("Content-Length").toLongLong();
        if (connection.buffer.size() < headEnd + 4 + length) return;
        request.body = connection.buffer.mid(headEnd + 4, length);
        connection.buffer.remove(0, headEnd + 4 + length);
        requests_.push_back(request);
        const ScriptedReply reply = handler_ ? handler_(request) : ScriptedReply::text(404, "no handler");
        if (reply.webSocket) connection.upgraded = true;
        if (reply.hold) continue;
        if (reply.delay.count() > 0) {
            QTimer::singleShot(reply.delay, connection.socket.data(),
                               [this, socket = connection.socket, request, reply] {
                                   if (socket) answer(socket, request, reply);
                               });
        } else {
            answer(connection.socket, request, reply);
        }
    }
}

void ScriptedHttpsServer::answer(QSslSocket* socket, const ScriptedRequest& request, const ScriptedReply& reply) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.webSocket) {
        const QByteArray accept = QCryptographicHash::hash(request.header("Sec-WebSocket-Key") +
                                                               "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                           QCryptographicHash::Sha1)
                                      .toBase64();
        head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
        for (const auto& frame : reply.frames) head += textFrame(frame);
        socket->write(head);  // the frames travel together with the handshake answer
        return;
    }
    if (reply.chunked) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        socket->write(head);
        constexpr qsizetype kChunk = 64 * 1024;
        for (qsizetype offset = 0; offset < reply.body.size(); offset += kChunk) {
            const QByteArray chunk = reply.body.mid(offset, kChunk);
            socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
        }
        socket->write("0\r\n\r\n");
        return;
    }
    head += "Content-Length: " + QByteArray::number(reply.declaredLength.value_or(reply.body.size())) + "\r\n\r\n";
    socket->write(head + reply.body);
}

}  // namespace hushwren::testing
