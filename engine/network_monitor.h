// The system's network reachability, as changes: each change says whether a usable network is
// available. It follows Qt's network information (NetworkManager on Linux); where no backend
// answers, no events arrive and the health check alone drives recovery.
#pragma once

#include <functional>

#include <QMetaObject>
#include <QObject>

namespace hushwren {

class NetworkMonitor {
public:
    NetworkMonitor() = default;
    ~NetworkMonitor() { stop(); }
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Delivers every later change to `onChange` while `context` lives; false when the system
    // offers no reachability information.
    bool start(QObject* context, std::function<void(bool available)> onChange);
    void stop();

private:
    QMetaObject::Connection connection_;
};

}  // namespace hushwren
