// A WebSocket server on 127.0.0.1 (plain ws://) that plays the service's side of watch sockets as
// a test scripts it: it records every connection with the frames the client sent, calls the test
// on each connection and each frame, and sends whatever the test asks (any text, binary frames).
// It runs on the test's own event loop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QWebSocketServer>

#include "core/json.h"
#include "services/connection/api_client.h"

class QWebSocket;

namespace hushwren::testing {

class ScriptedWatchServer : public QObject {
public:
    using OnConnect = std::function<void(int connection)>;
    using OnFrame = std::function<void(int connection, const Json& frame)>;

    ScriptedWatchServer();
    ~ScriptedWatchServer() override;

    void setOnConnect(OnConnect onConnect) { onConnect_ = std::move(onConnect); }
    void setOnFrame(OnFrame onFrame) { onFrame_ = std::move(onFrame); }

    [[nodiscard]] QString url() const;  // http://127.0.0.1:PORT (its sockets are ws://)
    [[nodiscard]] int connections() const { return static_cast<int>(connections_.size()); }
    [[nodiscard]] QString path(int connection) const;
    // Frames the client sent on a connection (text frames that are JSON).
    [[nodiscard]] const std::vector<Json>& received(int connection) const;
    [[nodiscard]] bool open(int connection) const;

    void send(int connection, const Json& frame);
    void sendText(int connection, const QString& text);
    void sendBinary(int connection, const QByteArray& data);

private:
    struct Connection;
    void accept();

    QWebSocketServer server_;
    std::vector<std::unique_ptr<Connection>> connections_;
    OnConnect onConnect_;
    OnFrame onFrame_;
};

// A "watch_state" frame for the group with the given request ID and lease ("expiresAt" minus
// "presenceObservedAt").
Json stateFrame(std::int64_t requestId, const std::string& groupId, std::int64_t leaseMs = 600000,
                std::int64_t observedAt = 1'700'000'000'000);

// An ApiClient whose transport goes straight to `base` (no proxy).
std::unique_ptr<ApiClient> directClient(const QString& base);

}  // namespace hushwren::testing
