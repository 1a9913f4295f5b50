// A small client of the reference service for tests and benchmarks, built on the protocol core:
// a test device (Ed25519 identity and X25519 key) signs requests exactly as the chat client does,
// HTTPS requests go over keep-alive TLS connections that verify the service's certificate against
// its CA file, and WebSockets collect their incoming frames in a queue. Everything runs as
// coroutines on one io_context; `Harness` wraps them in bounded synchronous calls for tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/crypto_service.h"
#include "core/identity.h"
#include "core/json.h"

namespace hushwren::testing {

namespace asio = boost::asio;

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string caFile;
    std::string accessCode;
    std::string sourceAddress;  // the local address to connect from (another loopback address); empty: any
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// How to sign one request; the defaults are what a current client sends. The fields let tests
// build every kind of faulty request.
struct SigningOptions {
    std::optional<std::int64_t> timestamp;      // default: now
    std::optional<std::string> nonce;           // default: a fresh UUID
    std::string clientBuild = "12";
    std::string protocolVersion = "2";
    std::string privacyEpoch = "2";
    std::optional<std::string> accessCode;      // default: the endpoint's
    std::optional<std::string> signedBody;      // sign this instead of the body sent
    std::optional<std::string> signedTarget;    // sign this instead of the target sent
    bool corruptSignature = false;
    bool omitSignature = false;
    std::optional<std::string> deviceKey;       // present this key instead of the device's
};

class TestDevice {
public:
    TestDevice();
    [[nodiscard]] const Identity& identity() const { return identity_; }
    [[nodiscard]] const EncryptionIdentity& encryption() const { return encryption_; }
    [[nodiscard]] const std::string& deviceId() const { return identity_.deviceId; }
    [[nodiscard]] const std::string& publicKey() const { return identity_.publicKey; }
    [[nodiscard]] const CryptoService& crypto() const { return crypto_; }

    // The signed headers of a request (method, target with query, body text).
    [[nodiscard]] Headers sign(const std::string& method, const std::string& target, const std::string& body,
                               const std::string& endpointAccessCode, const SigningOptions& options = {}) const;

private:
    CryptoService crypto_;
    Identity identity_;
    EncryptionIdentity encryption_;
};

struct Reply {
    int status = 0;
    Json json;         // the decoded body (null when it is not JSON)
    std::string body;
    Headers headers;
    [[nodiscard]] std::string header(const std::string& name) const;
    // The error code of an error answer, "" otherwise.
    [[nodiscard]] std::string code() const;
};

// One keep-alive HTTPS connection to the service.
class HttpsClient {
public:
    HttpsClient(asio::io_context& io, asio::ssl::context& tls, Endpoint endpoint);
    ~HttpsClient();
    asio::awaitable<Reply> send(std::string method, std::string target, std::string body, Headers headers);
    // Signs with the device and sends.
    asio::awaitable<Reply> call(const TestDevice& device, std::string method, std::string target,
                                std::optional<Json> body = std::nullopt, SigningOptions options = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One WebSocket; frames received are queued.
class SocketClient {
public:
    struct Refused {
        Reply reply;  // the service's HTTP answer to the upgrade
    };
    // Opens a signed socket; raises Refused when the service answers the upgrade with an error.
    static asio::awaitable<std::shared_ptr<SocketClient>> open(asio::io_context& io, asio::ssl::context& tls,
                                                               const Endpoint& endpoint, const TestDevice& device,
                                                               std::string target, SigningOptions options = {});
    ~SocketClient();

    asio::awaitable<void> send(std::string text);
    void close();
    [[nodiscard]] bool closed() const;
    std::deque<Json>& frames();
    // The close frame the service sent (code 0 when none came).
    [[nodiscard]] int closeCode() const;
    [[nodiscard]] std::string closeReason() const;

    struct State;
    explicit SocketClient(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

// A synchronous face for tests: one io_context, every call bounded in time.
class Harness {
public:
    explicit Harness(Endpoint endpoint);
    ~Harness();

    [[nodiscard]] const Endpoint& endpoint() const { return endpoint_; }
    void setEndpoint(Endpoint endpoint);  // after a service restart on a new port
    asio::io_context& io() { return io_; }
    asio::ssl::context& tls() { return *tls_; }

    Reply call(const TestDevice& device, const std::string& method, const std::string& target,
               std::optional<Json> body = std::nullopt, const SigningOptions& options = {});
    Reply send(const std::string& method, const std::string& target, const std::string& body, const Headers& headers);

    // Opens a socket; a refused upgrade raises SocketClient::Refused.
    std::shared_ptr<SocketClient> openSocket(const TestDevice& device, const std::string& target,
                                             const SigningOptions& options = {});
    void sendFrame(SocketClient& socket, const Json& frame);
    // The next frame, waiting up to the timeout; none when nothing came (or the socket closed).
    std::optional<Json> nextFrame(SocketClient& socket, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next frame of the given type, skipping others; none on timeout.
    std::optional<Json> nextFrameOfType(SocketClient& socket, const std::string& type,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every frame that arrives within the period.
    std::vector<Json> framesWithin(SocketClient& socket, std::chrono::milliseconds period);
    // Waits until the socket is closed by the service; false on timeout.
    bool waitClosed(SocketClient& socket, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Runs the io_context until the operation completes; raises on timeout.
    template <typename T>
    T run(asio::awaitable<T> operation, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void run(asio::awaitable<void> operation, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Lets pending work progress for a while.
    void pump(std::chrono::milliseconds period);
    // Runs handlers until the condition holds or the timeout passes; returns the condition.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

private:
    Endpoint endpoint_;
    asio::io_context io_;
    std::unique_ptr<asio::ssl::context> tls_;
    std::unique_ptr<HttpsClient> http_;
};

// A client TLS context that trusts only the given CA file.
std::unique_ptr<asio::ssl::context> clientTls(const std::string& caFile);

// Sends `bytes` as they are over a new TLS connection and returns everything the service answers
// until it closes the connection (for requests no HTTP library would write).
asio::awaitable<std::string> rawExchange(asio::io_context& io, asio::ssl::context& tls, Endpoint endpoint,
                                         std::string bytes);

}  // namespace hushwren::testing

#include "tests/support/service_client_run.inl"
