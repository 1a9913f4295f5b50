// The peer-to-peer status of the open chat, as the chat page shows it.
#pragma once

#include <cstdint>
#include <string>

namespace hushwren {

struct ConnectionReport {
    bool signalingOpen = false;
    int directPeers = 0;
    int relayPeers = 0;
    int connectingPeers = 0;
    std::int64_t lastConnectMs = 0;
    std::string status;

    static ConnectionReport initial() { return ConnectionReport{false, 0, 0, 0, 0, "尚未连接"}; }
    bool operator==(const ConnectionReport&) const = default;
};

}  // namespace hushwren
