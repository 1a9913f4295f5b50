// One accepted watch or signaling WebSocket: it registers with the socket hub, feeds incoming text
// frames to the socket protocol and writes queued frames one at a time. Frames above the size
// limit, binary frames and a full send queue (a peer that stops reading) close the socket; pings
// keep idle sockets alive and detect dead peers; a watch socket is closed once its lease is over.
#pragma once

#include <cstddef>

#include "server/service/service_api.h"
#include "server/service/socket_hub.h"
#include "server/service/transport.h"

namespace hushwren::server {

// Runs the socket until it closes. The stream has completed its TLS handshake and the request is
// the authorised upgrade request.
asio::awaitable<void> runWebSocket(TlsStream stream, HttpRequest request, SocketGrant grant, ServiceApi& api,
                                   SocketHub& hub, std::size_t maxFrameBytes);

}  // namespace hushwren::server
