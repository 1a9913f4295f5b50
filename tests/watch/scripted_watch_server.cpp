/*
 * Implements the scripted WebSocket server. The constructor listens on a free loopback port.
 * accept() records each incoming socket as a Connection, indexed in arrival order, and attaches
 * handlers that store the client's text frames and call the test's callbacks. send, sendText and
 * sendBinary write to a connection by that index, and the destructor aborts every socket.
 * stateFrame builds the valid answer frame, and directClient builds the proxy-free client that the
 * watch tests pair with this server.
 */
#include "tests/watch/scripted_watch_server.h"

#include <QHostAddress>
#include <QWebSocket>

#include "tests/support/test_api_client.h"

namespace hushwren::testing {

// Per-socket record. open turns false when the socket disconnects and is never set back to true.
struct ScriptedWatchServer::Connection {
    QWebSocket* socket = nullptr;
    QString path;
    std::vector<Json> received;
    bool open = true;
};

ScriptedWatchServer::ScriptedWatchServer()
    : server_(QStringLiteral("scripted-watch"), QWebSocketServer::NonSecureMode) {
    // Port 0 lets the system pick a free port, which url() reads back from the server.
    if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("cannot listen on 127.0.0.1");
    connect(&server_, &QWebSocketServer::newConnection, this, &ScriptedWatchServer::accept);
}

ScriptedWatchServer::~ScriptedWatchServer() {
    for (const auto& connection : connections_) {
        // The handlers are detached before abort, so the disconnect that abort causes does not run
        // lambdas that point into Connection records being destroyed with the server.
        connection->socket->disconnect(this);
        connection->socket->abort();
        connection->socket->deleteLater();
    }
    server_.close();
}

QString ScriptedWatchServer::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

QString ScriptedWatchServer::path(int connection) const { return connections_.at(connection)->path; }

const std::vector<Json>& ScriptedWatchServer::received(int connection) const {
    return connections_.at(connection)->received;
}

bool ScriptedWatchServer::open(int connection) const { return connections_.at(connection)->open; }

void ScriptedWatchServer::accept() {
    while (QWebSocket* socket = server_.nextPendingConnection()) {
        // The index is the connection's position in connections_, taken before the push, so the
        // first socket is 0, the second 1, and so on.
        const int index = connections();
        auto connection = std::make_unique<Connection>();
        connection->socket = socket;
        connection->path = socket->requestUrl().path();
        // The handlers capture this raw pointer. It stays valid as connections_ grows because each
        // Connection has its own heap allocation owned by a unique_ptr.
        Connection* state = connection.get();
        connections_.push_back(std::move(connection));
        connect(socket, &QWebSocket::textMessageReceived, this, [this, index, state](const QString& text) {
            auto frame = parseJson(text.toStdString());
            // Text that does not parse as JSON is kept as a JSON string, so received() also holds
            // non-JSON text frames. Binary frames from the client have no handler and are not
            // recorded.
            state->received.push_back(frame ? *frame : Json(text.toStdString()));
            if (onFrame_) onFrame_(index, state->received.back());
        });
        connect(socket, &QWebSocket::disconnected, this, [state] { state->open = false; });
        // onConnect runs only after the handlers are connected, so any frame the client sends in
        // reply to what the callback sends is recorded.
        if (onConnect_) onConnect_(index);
    }
}

void ScriptedWatchServer::send(int connection, const Json& frame) {
    sendText(connection, QString::fromStdString(dumpJson(frame)));
}

void ScriptedWatchServer::sendText(int connection, const QString& text) {
    // at() throws std::out_of_range for a connection index that was never accepted.
    connections_.at(connection)->socket->sendTextMessage(text);
}

void ScriptedWatchServer::sendBinary(int connection, const QByteArray& data) {
    connections_.at(connection)->socket->sendBinaryMessage(data);
}

Json stateFrame(std::int64_t requestId, const std::string& groupId, std::int64_t leaseMs, std::int64_t observedAt) {
    // expiresAt is observedAt plus the lease, so with the defaults it lies 600000 ms after
    // presenceObservedAt. A negative lease puts it before.
    return Json{{"type", "watch_state"},
                {"requestId", requestId},
                {"group", {{"groupId", groupId}, {"presenceObservedAt", observedAt}, {"onlineCount", 1}}},
                {"expiresAt", observedAt + leaseMs}};
}

std::unique_ptr<ApiClient> directClient(const QString& base) {
    return testApiClient(base, [](QString server, ProxyResolver) -> QCoro::Task<std::shared_ptr<ServiceTransport>> {
        // Every call yields a direct transport to the server it is given, with a
        // default-constructed trust.
        co_return std::make_shared<ServiceTransport>(server, QStringLiteral("DIRECT"), TransportTrust{});
    });
}

}  // namespace hushwren::testing
