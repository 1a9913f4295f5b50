// One accepted watch or signaling WebSocket: it registers with the socket hub, feeds incoming text
// frames to the socket protocol and writes queued frames one at a time. Frames above the size
// limit and binary frames close the socket; a peer that stops reading is cut off (a send queue
// beyond its byte or frame bound, or a write that does not finish within its deadline, aborts the
// connection at once, so it stops counting as online and frees its memory); pings keep idle sockets
// alive and detect dead peers; a watch socket is closed once its lease is over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "server/service/service_api.h"
#include "server/service/socket_hub.h"
#include "server/service/transport.h"

namespace hushwren::server {

// Runs the socket until it closes. The stream has completed its TLS handshake and the request is
// the authorised upgrade request. With a refusal the upgrade is completed and the socket closed at
// once with close code 1013 ("try again later") and the refusal as its reason.
asio::awaitable<void> runWebSocket(TlsStream stream, HttpRequest request, SocketGrant grant, ServiceApi& api,
                                   SocketHub& hub, std::size_t maxFrameBytes,
                                   std::optional<std::string> refusal = std::nullopt);

}  // namespace hushwren::server
