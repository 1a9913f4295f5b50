#include "server/service/websocket_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>

#include "server/service/socket_protocol.h"

namespace hushwren::server {
namespace {

namespace websocket = beast::websocket;

// What may wait for a peer that reads slowly; beyond either bound it is cut off.
constexpr std::size_t kMaxQueuedFrames = 256;
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kLeaseGrace = std::chrono::seconds(30);

class WebSocketSession : public SocketPeer, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(TlsStream&& stream, const SocketGrant& grant, ServiceApi& api, SocketHub& hub)
        : SocketPeer(grant.kind, grant.groupId, grant.caller.deviceId),
          ws_(std::move(stream)),
          wake_(ws_.get_executor()),
          writeDeadline_(ws_.get_executor()),
          api_(api),
          hub_(hub) {
        clientBuild = grant.caller.clientBuild;
        protocolVersion = grant.caller.protocolVersion;
        privacyEpoch = grant.caller.privacyEpoch;
    }

    void send(std::string frame) override {
        if (closing_ || !makeRoom(frame.size())) return;
        queuedBytes_ += frame.size();
        queue_.push_back(Queued{std::move(frame), 0});
        wake_.cancel();
    }

    std::function<void(std::optional<std::string>)> reserve() override {
        if (closing_ || !makeRoom(0)) return [](std::optional<std::string>) {};
        const auto place = ++lastReserved_;
        queue_.push_back(Queued{{}, place});
        return [weak = weak_from_this(), place](std::optional<std::string> frame) {
            if (const auto session = weak.lock()) session->fill(place, std::move(frame));
        };
    }

    void close() override {
        closing_ = true;
        wake_.cancel();
    }

    // Whether one more frame of `size` bytes fits; when not, the socket is cut off.
    bool makeRoom(std::size_t size) {
        if (queue_.size() < kMaxQueuedFrames && queuedBytes_ + size <= kMaxQueuedBytes) return true;
        abort();
        return false;
    }

    void fill(std::uint64_t place, std::optional<std::string> frame) {
        const auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.reserved == place; });
        if (it == queue_.end()) return;  // cut off meanwhile
        if (!frame) {
            abort();
            return;
        }
        if (queuedBytes_ + frame->size() > kMaxQueuedBytes) {
            abort();
            return;
        }
        queuedBytes_ += frame->size();
        it->frame = std::move(*frame);
        it->reserved = 0;
        wake_.cancel();
    }

    // Ends the connection without waiting for the peer: both loops end, and the reader takes the
    // socket out of the hub (not from here, since the hub may be walking its sockets).
    void abort() {
        closing_ = true;
        aborted_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        beast::get_lowest_layer(ws_).close();  // what is pending fails now, and so does what follows
        wake_.cancel();
    }

    asio::awaitable<void> refuse(HttpRequest request, const std::string& reason) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        beast::get_lowest_layer(ws_).expires_never();
        const auto [acceptError] = co_await ws_.async_accept(request, kNoThrow);
        if (acceptError) co_return;
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, reason), kNoThrow);
    }

    asio::awaitable<void> run(HttpRequest request, std::size_t maxFrameBytes) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = std::chrono::seconds(60);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "hushwren-service"); }));
        ws_.read_message_max(maxFrameBytes);
        beast::get_lowest_layer(ws_).expires_never();

        const auto [acceptError] = co_await ws_.async_accept(request, kNoThrow);
        if (acceptError) co_return;

        auto self = shared_from_this();
        if (!openSocket(api_, hub_, self)) close();
        asio::co_spawn(ws_.get_executor(), writeLoop(self), asio::detached);

        beast::flat_buffer buffer;
        for (;;) {
            const auto [error, size] = co_await ws_.async_read(buffer, kNoThrow);
            if (error) break;
            if (!closing_) {
                if (!ws_.got_text()) {
                    close();
                } else if (!handleSocketFrame(api_, hub_, *this, beast::buffers_to_string(buffer.data()))) {
                    close();
                }
            }
            buffer.consume(size);
        }
        ended_ = true;
        closing_ = true;
        closeSocket(hub_, *this);
        wake_.cancel();
    }

private:
    // A peer that stops reading (while it still answers pings) must not hold the writer, and with
    // it the socket, for ever: a write that has not finished by the deadline aborts the socket.
    void armWriteDeadline() {
        writeDeadline_.expires_after(kWriteTimeout);
        writeDeadline_.async_wait([weak = weak_from_this()](beast::error_code error) {
            if (auto session = weak.lock(); session && !error) session->abort();
        });
    }

    static asio::awaitable<void> writeLoop(std::shared_ptr<WebSocketSession> self) {
        auto& ws = self->ws_;
        for (;;) {
            if (self->ended_) break;
            if (!self->queue_.empty() && self->queue_.front().reserved == 0) {
                const std::string frame = std::move(self->queue_.front().frame);
                self->queue_.pop_front();
                self->queuedBytes_ -= frame.size();
                ws.text(true);
                self->armWriteDeadline();
                const auto [error, size] = co_await ws.async_write(asio::buffer(frame), kNoThrow);
                self->writeDeadline_.cancel();
                if (error) break;
                continue;
            }
            if (self->aborted_) break;
            // A reserved frame at the front holds back the rest, and the close, until it is filled.
            const bool held = !self->queue_.empty();
            if (self->closing_ && !held) {
                self->armWriteDeadline();
                co_await ws.async_close(websocket::close_code::normal, kNoThrow);
                self->writeDeadline_.cancel();
                break;
            }
            const bool leased = self->kind() == SocketKind::watch && !self->closing_ && !held;
            if (leased) {
                const auto remaining = std::chrono::milliseconds(self->leaseEnd - self->api_.now());
                self->wake_.expires_after(remaining + kLeaseGrace);
            } else {
                self->wake_.expires_at(asio::steady_timer::time_point::max());
            }
            const auto [waitError] = co_await self->wake_.async_wait(kNoThrow);
            if (!waitError && leased) self->closing_ = true;  // the lease is over
        }
        // Whatever ended the writer also ends the reader, so the socket is released at once.
        beast::get_lowest_layer(ws).cancel();
    }

    websocket::stream<TlsStream> ws_;
    asio::steady_timer wake_;
    asio::steady_timer writeDeadline_;
    ServiceApi& api_;
    SocketHub& hub_;
    struct Queued {
        std::string frame;
        std::uint64_t reserved = 0;  // not 0: a place kept for a frame not yet ready
    };
    std::deque<Queued> queue_;
    std::size_t queuedBytes_ = 0;
    std::uint64_t lastReserved_ = 0;
    bool closing_ = false;
    bool aborted_ = false;
    bool ended_ = false;
};

}  // namespace

asio::awaitable<void> runWebSocket(TlsStream stream, HttpRequest request, SocketGrant grant, ServiceApi& api,
                                   SocketHub& hub, std::size_t maxFrameBytes,
                                   std::optional<std::string> refusal) {
    auto session = std::make_shared<WebSocketSession>(std::move(stream), grant, api, hub);
    if (refusal) {
        co_await session->refuse(std::move(request), *refusal);
    } else {
        co_await session->run(std::move(request), maxFrameBytes);
    }
}

}  // namespace hushwren::server
