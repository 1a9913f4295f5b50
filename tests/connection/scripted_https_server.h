// A small HTTPS server on 127.0.0.1 whose answers a test scripts: any status, headers and body, a
// declared length that differs from the body, a streamed (chunked) body, a delay, no answer at
// all, or a WebSocket upgrade followed at once by text frames. It records every request.
// It runs on the test's own event loop, so QCoro::waitFor on the client drives both sides.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslServer>
#include <QString>
#include <QStringList>

#include "core/json.h"

namespace hushwren::testing {

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

struct ScriptedRequest {
    QByteArray method;
    QByteArray target;  // path and query as sent
    RawHeaders headers;
    QByteArray body;

    [[nodiscard]] QByteArray header(const QByteArray& name) const;
    [[nodiscard]] bool hasHeader(const QByteArray& name) const;
    [[nodiscard]] QByteArray path() const { return target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')); }
};

struct ScriptedReply {
    int status = 200;
    RawHeaders headers;
    QByteArray body;
    std::optional<qint64> declaredLength;  // sent as Content-Length; the connection then stays open
    bool chunked = false;                  // the body in 64 KiB chunks
    std::chrono::milliseconds delay{0};
    bool hold = false;                     // never answer
    bool webSocket = false;                // accept the upgrade, then send `frames`
    QStringList frames;

    static ScriptedReply json(int status, const Json& body, RawHeaders headers = {});
    static ScriptedReply text(int status, const QByteArray& body);
};

class ScriptedHttpsServer : public QObject {
public:
    using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;

    explicit ScriptedHttpsServer(Handler handler = {});
    ~ScriptedHttpsServer() override;

    void setHandler(Handler handler) { handler_ = std::move(handler); }
    [[nodiscard]] QString url() const;  // https://127.0.0.1:PORT
    [[nodiscard]] quint16 port() const { return server_.serverPort(); }
    [[nodiscard]] const std::vector<ScriptedRequest>& requests() const { return requests_; }
    // Requests whose path (without query) is `path`.
    [[nodiscard]] int count(const QByteArray& path) const;
    // Closes every open connection (answered or not).
    void dropConnections();

private:
    struct Connection;
    void accept();
    void serve(Connection& connection);
    void answer(QSslSocket* socket, const ScriptedRequest& request, const ScriptedReply& reply);

    Handler handler_;
    QSslServer server_;
    std::vector<ScriptedRequest> requests_;
};

}  // namespace hushwren::testing
