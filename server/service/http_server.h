// The HTTPS listener: accepts TLS connections up to the configured limit, reads requests with
// bounded headers and bodies (the larger body limit applies only to media uploads), hands them to
// the service API and writes the answers, keeping connections alive between requests. Upgrade
// requests of the watch and signaling paths are authorised by the API and continue as WebSockets.
// Stopping closes the listener and every connection.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "server/service/config.h"
#include "server/service/service_api.h"
#include "server/service/socket_hub.h"
#include "server/service/transport.h"

namespace hushwren::server {

class HttpServer {
public:
    HttpServer(asio::io_context& io, ssl::context& tls, ServiceApi& api, SocketHub& hub);

    // Binds and listens; raises on failure. Returns the bound endpoint (port 0 picks a free one).
    tcp::endpoint listen(const std::string& host, std::uint16_t port);
    void start();
    void stop();
    [[nodiscard]] std::size_t connectionCount() const { return connections_.size(); }

private:
    struct Connection;
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(tcp::socket socket);
    asio::awaitable<void> serveRequests(Connection& connection, const std::string& remoteAddress);

    asio::io_context& io_;
    ssl::context& tls_;
    ServiceApi& api_;
    SocketHub& hub_;
    tcp::acceptor acceptor_;
    std::set<Connection*> connections_;
    bool stopped_ = false;
};

}  // namespace hushwren::server
