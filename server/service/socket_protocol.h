// What the watch and signaling sockets say, independent of the WebSocket transport.
// Watch: the group state right after opening (request ID 0) and one state per "watch_poll"; each
// state carries the caller's group summary with presence and an "expiresAt" that ends the socket's
// lease. Signaling: "peers" lists (sent by the hub) and "signal" frames relayed only from a current
// member to another current member that has a signaling socket open. A malformed frame, a frame
// over the rate limit or a caller that stopped being a member closes the socket.
#pragma once

#include <memory>
#include <string_view>

#include "server/service/service_api.h"
#include "server/service/socket_hub.h"

namespace hushwren::server {

// Registers an accepted socket and sends its opening frames; false when it must close at once.
bool openSocket(ServiceApi& api, SocketHub& hub, const std::shared_ptr<SocketPeer>& peer);
// Handles one text frame; false when the socket must close.
bool handleSocketFrame(ServiceApi& api, SocketHub& hub, SocketPeer& peer, std::string_view frame);
// Unregisters a socket that has ended.
void closeSocket(SocketHub& hub, const SocketPeer& peer);

}  // namespace hushwren::server
