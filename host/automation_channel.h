// A local automation channel for end-to-end tests: when the environment variable
// HUSHWREN_AUTOMATION_SOCKET names a path, the program listens there (a local socket, mode 0600,
// whose directory must belong to this user and be closed to everyone else) and answers one JSON
// object per line, each request on a line of its own:
//
//   {"op":"find","key":K}                          {"ok":true,"shown":B}
//   {"op":"list","prefix":P}                       {"ok":true,"keys":[...]}  (shown keys with prefix P)
//   {"op":"text","key":K}                          {"ok":true,"value":"..."}
//   {"op":"property","key":K,"name":N}             {"ok":true,"value":V}
//   {"op":"set","key":K,"name":N,"value":V}        {"ok":true}
//   {"op":"press","key":K}                         {"ok":true}  (a mouse click at the item's centre)
//   {"op":"call","key":K,"method":M,"args":[...]}  {"ok":true,"value":V}
//   {"op":"keys","text":T}                         {"ok":true}  (typed into the focused item)
//   {"op":"key","key":"Return"}                    {"ok":true}  (one key, named as in QKeySequence)
//
// Keys are the elements' object names; only shown elements count. Anything else gets
// {"ok":false,"error":"..."}. The channel is built only into builds whose settings the environment
// may override (HUSHWREN_LOCAL_SETTINGS); without the variable it does nothing at all.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QQuickWindow;

namespace hushwren::host {

class AutomationChannel : public QObject {
public:
    static constexpr const char* kVariable = "HUSHWREN_AUTOMATION_SOCKET";
    // Longest request line; a longer one is answered with an error and dropped.
    static constexpr qsizetype kMaxLine = 64 * 1024;

    explicit AutomationChannel(QQuickWindow* window, QObject* parent = nullptr);

    // Listens on the path named by the environment variable, if any. Returns false (and says why
    // on standard error) when the variable is set but the channel cannot listen there.
    bool start();

    // Answers one request (exposed for the channel's own checks).
    QJsonObject answer(const QJsonObject& request);

private:
    void accept();
    void read(QLocalSocket* socket);

    QPointer<QQuickWindow> window_;
    QLocalServer* server_ = nullptr;
};

}  // namespace hushwren::host
