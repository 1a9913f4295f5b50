// The HTTPS listener: accepts TCP connections up to a global cap (within the open-files limit) and
// a cap per client address, so that one client holding many idle or half-sent connections cannot
// crowd out others; gives each a short deadline for its TLS handshake and its first request head;
// reads requests with bounded headers and bodies (the larger body limit applies only to media
// uploads), hands them to the service API and writes the answers, keeping connections alive between
// requests; an answer to a request of the API is written once what it wrote (and everything
// before it) is on disk. Upgrade requests of the watch and signaling paths are authorised by the API and continue
// as WebSockets, which keep counting as connections and are capped per device and per address.
// Signatures are checked on helper threads before a request reaches the API. When descriptors run out, accepting pauses (longer each time) instead of spinning. Stopping
// closes the listener and every connection.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/asio/thread_pool.hpp>

#include "server/service/config.h"
#include "server/service/group_commit.h"
#include "server/service/service_api.h"
#include "server/service/socket_hub.h"
#include "server/service/transport.h"

namespace hushwren::server {

class HttpServer {
public:
    // `descriptorLimit` is the process's open-files limit; the connection cap stays below it.
    HttpServer(asio::io_context& io, ssl::context& tls, ServiceApi& api, SocketHub& hub, GroupCommit& commit,
               std::size_t descriptorLimit);

    // Binds and listens; raises on failure. Returns the bound endpoint (port 0 picks a free one).
    tcp::endpoint listen(const std::string& host, std::uint16_t port);
    void start();
    void stop();
    [[nodiscard]] std::size_t connectionCount() const { return openConnections_; }
    // The global connection cap in force: the configured one (or, when that is 0, an automatic
    // one) within the open-files limit less the descriptors the service keeps for itself.
    [[nodiscard]] std::size_t connectionCap() const;

private:
    struct Connection;
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> serve(tcp::socket socket, std::string remoteAddress);
    asio::awaitable<void> serveRequests(Connection& connection);
    // Runs an authorised upgrade as a WebSocket, or closes it at once when the device or the
    // address already holds as many sockets as it may.
    asio::awaitable<void> serveSocket(Connection& connection, HttpRequest request, SocketGrant grant);

    asio::io_context& io_;
    ssl::context& tls_;
    ServiceApi& api_;
    SocketHub& hub_;
    GroupCommit& commit_;
    std::size_t descriptorLimit_;
    tcp::acceptor acceptor_;
    std::set<Connection*> connections_;
    std::size_t openConnections_ = 0;  // accepted and not yet ended, WebSockets included
    std::unordered_map<std::string, std::int64_t> connectionsByAddress_;
    std::unordered_map<std::string, std::int64_t> socketsByAddress_;
    std::unordered_map<std::string, std::int64_t> socketsByDevice_;
    bool stopped_ = false;
    // Checks the signatures of signed requests while this thread serves others (the costliest part
    // of most requests); the last member, so that its threads end first.
    asio::thread_pool verifiers_;
};

}  // namespace hushwren::server
