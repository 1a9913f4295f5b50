#include "server/service/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>
#include <array>

#include "core/json.h"
#include "server/service/log.h"
#include "server/service/websocket_session.h"

namespace hushwren::server {
namespace {

constexpr std::uint32_t kHeaderLimit = 16384;
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint64_t kMaxDrainBytes = 4 * 1024 * 1024;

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

bool isMediaUpload(const HttpRequest& request) {
    if (request.method() != http::verb::put) return false;
    const std::string_view target = request.target();
    return target.rfind("/v1/groups/", 0) == 0 && target.find("/media/") != std::string_view::npos;
}

}  // namespace

struct HttpServer::Connection {
    explicit Connection(TlsStream s) : stream(std::move(s)) {}
    TlsStream stream;
    bool upgraded = false;
};

HttpServer::HttpServer(asio::io_context& io, ssl::context& tls, ServiceApi& api, SocketHub& hub)
    : io_(io), tls_(tls), api_(api), hub_(hub), acceptor_(io) {}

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
        if (!connection->upgraded) beast::get_lowest_layer(connection->stream).cancel();
    }
    hub_.closeAll();
}

asio::awaitable<void> HttpServer::acceptLoop() {
    asio::steady_timer pause(io_);
    while (!stopped_) {
        auto [error, socket] = co_await acceptor_.async_accept(kNoThrow);
        if (stopped_) break;
        if (error) {
            // Out of descriptors or a similar passing failure: breathe, then accept again.
            logLine("accept failed: " + error.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(kNoThrow);
            continue;
        }
        if (static_cast<std::int64_t>(connections_.size()) >= api_.config().limits.maxConnections) {
            beast::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
    beast::error_code endpointError;
    const auto remote = socket.remote_endpoint(endpointError);
    const std::string remoteAddress = endpointError ? std::string() : remote.address().to_string();
    Connection connection(TlsStream(beast::tcp_stream(std::move(socket)), tls_));
    connections_.insert(&connection);
    try {
        co_await serveRequests(connection, remoteAddress);
    } catch (const std::exception& error) {
        logLine(std::string("connection ended by an error: ") + error.what());
    }
    connections_.erase(&connection);
}

asio::awaitable<void> HttpServer::serveRequests(Connection& connection, const std::string& remoteAddress) {
    auto& stream = connection.stream;
    auto& tcpStream = beast::get_lowest_layer(stream);
    tcpStream.expires_after(kHandshakeTimeout);
    const auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (handshakeError) co_return;

    const auto& limits = api_.config().limits;
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The larger limit until the target is known; the right one is applied after the header.
        parser.body_limit(static_cast<std::uint64_t>(std::max(limits.maxBodyBytes, limits.maxMediaBodyBytes)));
        tcpStream.expires_after(kIdleTimeout);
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
            } else if (headerError != http::error::end_of_stream && headerError != asio::error::operation_aborted &&
                       headerError != beast::error::timeout && headerError != asio::ssl::error::stream_truncated) {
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
            }
            break;
        }
        HttpRequest request = parser.release();

        ApiRequest apiRequest;
        apiRequest.method = std::string(request.method_string());
        apiRequest.target = std::string(request.target());
        apiRequest.remoteAddress = remoteAddress;
        apiRequest.header = [&request](std::string_view name) -> std::optional<std::string_view> {
            const auto it = request.find(name);
            if (it == request.end()) return std::nullopt;
            return it->value();
        };

        if (beast::websocket::is_upgrade(request)) {
            auto decision = api_.authorizeSocket(apiRequest);
            if (auto* grant = std::get_if<SocketGrant>(&decision)) {
                connections_.erase(&connection);
                connection.upgraded = true;
                co_await runWebSocket(std::move(stream), std::move(request), std::move(*grant), api_, hub_,
                                      static_cast<std::size_t>(limits.maxFrameBytes));
                co_return;
            }
            const auto& refusal = std::get<ApiResponse>(decision);
            co_await http::async_write(stream, makeResponse(refusal, request.version(), false), kNoThrow);
            break;
        }

        apiRequest.body = std::move(request.body());
        const ApiResponse answer = api_.handle(apiRequest);
        if (api_.config().logRequests) {
            logLine(std::string(request.method_string()) + " " + std::string(request.target()).substr(0, 200) + " " +
                    std::to_string(answer.status));
        }
        const bool keepAlive = request.keep_alive() && !stopped_;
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
