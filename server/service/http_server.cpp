#include "server/service/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>
#include <thread>

#include "core/json.h"
#include "server/service/log.h"
#include "server/service/websocket_session.h"

namespace hushwren::server {
namespace {

constexpr std::uint32_t kHeaderLimit = 16384;
// A new connection must finish its TLS handshake, then send its first request head, quickly; a
// kept-alive connection may wait longer for its next request.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
constexpr auto kFirstRequestTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kMaxDrainBytes = 4 * 1024 * 1024;
// Descriptors kept for the service's own files (database, log, listener, timers).
constexpr std::size_t kReservedDescriptors = 64;
// The automatic connection cap, which also bounds the memory that connections take.
constexpr std::size_t kAutomaticConnectionCap = 16384;
// Accepting pauses this long when descriptors run out, doubling up to the maximum.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(10);
constexpr auto kLongestAcceptPause = std::chrono::milliseconds(1000);
// How long a refused signature from an address over its failure budget waits for its answer.
constexpr auto kThrottledAnswerDelay = std::chrono::seconds(1);

http::response<http::string_body> makeResponse(const ApiResponse& answer, unsigned version, bool keepAlive) {
    http::response<http::string_body> response;
    response.version(version);
    response.result(static_cast<unsigned>(answer.status));
    response.set(http::field::server, "hushwren-service");
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = answer.body;
    response.keep_alive(keepAlive);
    response.prepare_payload();
    return response;
}

ApiResponse plainError(int status, const char* code, const char* message) {
    return ApiResponse{status, dumpJson(Json{{"error", {{"code", code}, {"message", message}}}}), {}};
}

bool outOfDescriptors(const beast::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error == beast::error_code(ENFILE, asio::error::get_system_category());
}

// Errors after which the client gets no answer: it went away, it was too slow, or we stop.
bool isSilentEnd(const beast::error_code& error) {
    return error == http::error::end_of_stream || error == asio::error::operation_aborted ||
           error == beast::error::timeout || error == asio::ssl::error::stream_truncated ||
           error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe;
}

bool isMediaUpload(const HttpRequest& request) {
    if (request.method() != http::verb::put) return false;
    const std::string_view target = request.target();
    return target.rfind("/v1/groups/", 0) == 0 && target.find("/media/") != std::string_view::npos;
}

// Holds a refused answer back for a while: an address that keeps failing signatures ties up one
// of its own connection slots per failure, which bounds how many verifications it can cost.
asio::awaitable<void> throttle(beast::tcp_stream& stream) {
    asio::steady_timer delay(stream.get_executor());
    delay.expires_after(kThrottledAnswerDelay);
    co_await delay.async_wait(kNoThrow);
}

}  // namespace

struct HttpServer::Connection {
    Connection(TlsStream s, std::string address) : stream(std::move(s)), remoteAddress(std::move(address)) {}
    TlsStream stream;
    std::string remoteAddress;
    bool upgraded = false;
};

namespace {

// Nothing found valid ahead only means that the API checks everything itself.
asio::awaitable<ReadAhead> readAheadOf(const ApiRequest& request, int maxJsonDepth) {
    try {
        co_return ServiceApi::readAhead(request, maxJsonDepth);
    } catch (...) {
        co_return ReadAhead{};
    }
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, ssl::context& tls, ServiceApi& api, SocketHub& hub,
                       GroupCommit& commit, std::size_t descriptorLimit)
    : io_(io),
      tls_(tls),
      api_(api),
      hub_(hub),
      commit_(commit),
      descriptorLimit_(descriptorLimit),
      acceptor_(io),
      verifiers_(std::max(1u, std::thread::hardware_concurrency() - 1)) {}

std::size_t HttpServer::connectionCap() const {
    const std::size_t available = descriptorLimit_ > 2 * kReservedDescriptors ? descriptorLimit_ - kReservedDescriptors
                                                                              : kReservedDescriptors;
    const auto configured = static_cast<std::size_t>(api_.config().limits.maxConnections);
    return std::min(configured > 0 ? configured : kAutomaticConnectionCap, available);
}

tcp::endpoint HttpServer::listen(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(io_);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive);
    const tcp::endpoint endpoint = *results.begin();
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    return acceptor_.local_endpoint();
}

void HttpServer::start() { asio::co_spawn(io_, acceptLoop(), asio::detached); }

void HttpServer::stop() {
    stopped_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    for (Connection* connection : connections_) {
        // A WebSocket's stream has moved into its session; the hub closes those.
        if (!connection->upgraded) beast::get_lowest_layer(connection->stream).cancel();
    }
    hub_.closeAll();
}

asio::awaitable<void> HttpServer::acceptLoop() {
    asio::steady_timer pause(io_);
    auto nextPause = kFirstAcceptPause;
    std::int64_t failures = 0;
    while (!stopped_) {
        auto [error, socket] = co_await acceptor_.async_accept(kNoThrow);
        if (stopped_) break;
        if (error) {
            // Out of descriptors (or a similar passing failure): pause, longer each time, so that
            // connections can end, instead of spinning on a listener that stays readable.
            if (failures++ == 0) logLine("accepting paused: " + error.message());
            pause.expires_after(outOfDescriptors(error) ? nextPause : kFirstAcceptPause);
            nextPause = std::min(nextPause * 2, kLongestAcceptPause);
            co_await pause.async_wait(kNoThrow);
            continue;
        }
        if (failures > 0) logLine("accepting again after " + std::to_string(failures) + " failed attempts");
        failures = 0;
        nextPause = kFirstAcceptPause;

        beast::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        std::string address = ignored ? std::string() : remote.address().to_string();
        auto& fromAddress = connectionsByAddress_[address];
        if (openConnections_ >= connectionCap() || fromAddress >= api_.config().limits.maxConnectionsPerAddress) {
            if (fromAddress == 0) connectionsByAddress_.erase(address);
            socket.close(ignored);
            continue;
        }
        // Counted at once, so that a burst of connections cannot overshoot the caps.
        ++fromAddress;
        ++openConnections_;
        // Small answers go out at once instead of waiting for an acknowledgement (Nagle).
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(io_, serve(std::move(socket), std::move(address)), asio::detached);
    }
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket, std::string remoteAddress) {
    Connection connection(TlsStream(beast::tcp_stream(std::move(socket)), tls_), std::move(remoteAddress));
    connections_.insert(&connection);
    try {
        co_await serveRequests(connection);
    } catch (const std::exception& error) {
        logLine(std::string("connection ended by an error: ") + error.what());
    }
    connections_.erase(&connection);
    --openConnections_;
    if (--connectionsByAddress_[connection.remoteAddress] <= 0) connectionsByAddress_.erase(connection.remoteAddress);
}

asio::awaitable<void> HttpServer::serveSocket(Connection& connection, HttpRequest request, SocketGrant grant) {
    const auto& limits = api_.config().limits;
    const std::string deviceId = grant.caller.deviceId;
    const auto count = [](const auto& counts, const std::string& key) {
        const auto it = counts.find(key);
        return it == counts.end() ? std::int64_t{0} : it->second;
    };
    std::optional<std::string> refusal;
    if (count(socketsByDevice_, deviceId) >= limits.maxSocketsPerDevice) {
        refusal = "too many sockets for this device";
    } else if (count(socketsByAddress_, connection.remoteAddress) >= limits.maxSocketsPerAddress) {
        refusal = "too many sockets from this address";
    }
    if (!refusal) {
        ++socketsByAddress_[connection.remoteAddress];
        ++socketsByDevice_[deviceId];
    }
    connection.upgraded = true;
    co_await runWebSocket(std::move(connection.stream), std::move(request), std::move(grant), api_, hub_,
                          static_cast<std::size_t>(limits.maxFrameBytes), refusal);
    if (!refusal) {
        if (--socketsByAddress_[connection.remoteAddress] <= 0) socketsByAddress_.erase(connection.remoteAddress);
        if (--socketsByDevice_[deviceId] <= 0) socketsByDevice_.erase(deviceId);
    }
}

asio::awaitable<void> HttpServer::serveRequests(Connection& connection) {
    auto& stream = connection.stream;
    auto& tcpStream = beast::get_lowest_layer(stream);
    tcpStream.expires_after(kHandshakeTimeout);
    const auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (handshakeError) co_return;

    const auto& limits = api_.config().limits;
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The larger limit until the target is known; the right one is applied after the header.
        parser.body_limit(static_cast<std::uint64_t>(std::max(limits.maxBodyBytes, limits.maxMediaBodyBytes)));
        tcpStream.expires_after(first ? kFirstRequestTimeout : kIdleTimeout);
        const auto [headerError, headerSize] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
        if (headerError) {
            if (headerError == http::error::body_limit) {
                tcpStream.expires_after(kRequestTimeout);
                co_await http::async_write(
                    stream, makeResponse(plainError(413, "body_too_large", "The request body is too large."), 11, false),
                    kNoThrow);
            } else if (headerError == http::error::header_limit) {
                tcpStream.expires_after(kRequestTimeout);
                co_await http::async_write(
                    stream, makeResponse(plainError(431, "headers_too_large", "The request headers are too large."), 11, false),
                    kNoThrow);
            } else if (!isSilentEnd(headerError)) {
                tcpStream.expires_after(kRequestTimeout);
                co_await http::async_write(
                    stream, makeResponse(plainError(400, "bad_request", "The request is not valid HTTP."), 11, false),
                    kNoThrow);
            }
            break;
        }
        const auto bodyLimit =
            static_cast<std::uint64_t>(isMediaUpload(parser.get()) ? limits.maxMediaBodyBytes : limits.maxBodyBytes);
        tcpStream.expires_after(kRequestTimeout);
        if (parser.content_length() && *parser.content_length() > bodyLimit) {
            // Read what the client is still sending (up to a bound), so that it receives the answer
            // instead of a reset connection.
            if (*parser.content_length() <= kMaxDrainBytes) {
                std::uint64_t remaining = *parser.content_length() - std::min<std::uint64_t>(buffer.size(), *parser.content_length());
                std::array<char, 16384> scratch;
                while (remaining > 0) {
                    const auto [drainError, n] = co_await stream.async_read_some(
                        asio::buffer(scratch.data(), std::min<std::uint64_t>(remaining, scratch.size())), kNoThrow);
                    if (drainError) break;
                    remaining -= n;
                }
            }
            co_await http::async_write(
                stream, makeResponse(plainError(413, "body_too_large", "The request body is too large."), 11, false),
                kNoThrow);
            break;
        }
        parser.body_limit(bodyLimit);
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
            co_await http::async_write(stream, proceed, kNoThrow);
        }
        const auto [readError, readSize] = co_await http::async_read(stream, buffer, parser, kNoThrow);
        if (readError) {
            if (readError == http::error::body_limit) {
                co_await http::async_write(
                    stream,
                    makeResponse(plainError(413, "body_too_large", "The request body is too large."), 11, false),
                    kNoThrow);
            } else if (!isSilentEnd(readError)) {
                // A malformed body, for example a broken chunked encoding.
                co_await http::async_write(
                    stream, makeResponse(plainError(400, "bad_request", "The request is not valid HTTP."), 11, false),
                    kNoThrow);
            }
            break;
        }
        HttpRequest request = parser.release();

        ApiRequest apiRequest;
        apiRequest.method = std::string(request.method_string());
        apiRequest.target = std::string(request.target());
        apiRequest.remoteAddress = connection.remoteAddress;
        apiRequest.header = [&request](std::string_view name) -> std::optional<std::string_view> {
            const auto it = request.find(name);
            if (it == request.end()) return std::nullopt;
            return it->value();
        };

        if (beast::websocket::is_upgrade(request)) {
            // Authorising records the request's nonce, so it joins the open batch like a request;
            // what the socket is then sent waits for the disk by itself.
            commit_.join();
            auto decision = api_.authorizeSocket(apiRequest);
            if (auto* grant = std::get_if<SocketGrant>(&decision)) {
                co_await serveSocket(connection, std::move(request), std::move(*grant));
                co_return;
            }
            auto refusal = std::get<ApiResponse>(std::move(decision));
            if (!co_await commit_.durable()) {
                refusal = plainError(500, "internal_error", "The service could not complete the request.");
            }
            if (refusal.throttled) co_await throttle(tcpStream);
            co_await http::async_write(stream, makeResponse(refusal, request.version(), false), kNoThrow);
            break;
        }

        apiRequest.body = std::move(request.body());
        if (apiRequest.header("x-signature")) {
            ReadAhead ahead = co_await asio::co_spawn(
                verifiers_, readAheadOf(apiRequest, static_cast<int>(api_.config().limits.maxJsonDepth)),
                asio::use_awaitable);
            apiRequest.verified = std::move(ahead.verified);
            apiRequest.parsedBody = std::move(ahead.parsedBody);
            if (stopped_) break;
        }
        // Requests of the API may write (every signed one records its nonce): they join the open
        // batch, and their answer waits until it is on disk. The unsigned paths touch no data.
        const bool stored = apiRequest.target.rfind("/v1/", 0) == 0;
        if (stored) commit_.join();
        ApiResponse answer = api_.handle(apiRequest);
        if (stored && !co_await commit_.durable()) {
            answer = plainError(500, "internal_error", "The service could not complete the request.");
        }
        if (api_.config().logRequests) {
            logLine(std::string(request.method_string()) + " " + std::string(request.target()).substr(0, 200) + " " +
                    std::to_string(answer.status));
        }
        if (answer.throttled) co_await throttle(tcpStream);
        const bool keepAlive = request.keep_alive() && !stopped_ && !answer.throttled;
        const auto [writeError, writeSize] =
            co_await http::async_write(stream, makeResponse(answer, request.version(), keepAlive), kNoThrow);
        if (writeError || !keepAlive) break;
    }
    if (!connection.upgraded) {
        tcpStream.expires_after(std::chrono::seconds(3));
        co_await stream.async_shutdown(kNoThrow);
    }
}

}  // namespace hushwren::server
