/*
 * Passes network reachability changes to a callback through Qt's QNetworkInformation, loading the
 * default backend when none is loaded yet. start drops any earlier connection first, so only the
 * latest callback receives changes, and stop removes it. start returns false when no backend can
 * be had.
 */
#include "engine/network_monitor.h"

#include <QNetworkInformation>

namespace hushwren {

bool NetworkMonitor::start(QObject* context, std::function<void(bool available)> onChange) {
    stop();
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) return false;
    auto* information = QNetworkInformation::instance();
    if (!information) return false;
    // The connection is tied to context, so it ends when that object is destroyed.
    connection_ = QObject::connect(information, &QNetworkInformation::reachabilityChanged, context,
                                   [onChange = std::move(onChange)](QNetworkInformation::Reachability reachability) {
                                       // A local network may be all a self-hosted service needs.
                                       onChange(reachability != QNetworkInformation::Reachability::Disconnected);
                                   });
    return true;
}

void NetworkMonitor::stop() {
    if (connection_) QObject::disconnect(connection_);
    connection_ = {};
}

}  // namespace hushwren
