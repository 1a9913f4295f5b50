/*
 * Client side of the service tests over HTTPS and WebSocket, built on Boost.Asio and Beast.
 * TestDevice signs each request over a line-feed-joined text of method, target, timestamp, nonce,
 * body hash and version values, and its options can forge any part. HttpsClient keeps one TLS
 * connection alive across requests and reconnects once when a reused connection turns out closed.
 * SocketClient shares its state with a detached reader coroutine that queues parsed frames.
 * Harness owns the io_context and TLS context and turns each coroutine into a blocking call by
 * running the context until a condition holds or a deadline passes.
 */
#include "tests/support/service_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>

#include "core/base64.h"
#include "core/primitives.h"
#include "core/random.h"

namespace hushwren::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// Completion token that hands the error code back in a tuple instead of throwing, so callers can
// tell end-of-stream and truncation from other failures.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Wall-clock milliseconds since the epoch, the default signed timestamp.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// True when make_address accepts the host, i.e. it is a numeric IP address rather than a name.
bool isIpLiteral(const std::string& host) {
    beast::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Resolves the host, then verifies the peer certificate against the host name. SNI is sent only
// for names, never for IP literals. The 15 s deadline on the TCP layer covers both the connect and
// the TLS handshake.
asio::awaitable<std::unique_ptr<TlsStream>> connectTls(asio::io_context& io, ssl::context& tls, const Endpoint& e) {
    tcp::resolver resolver(io);
    const auto results = co_await resolver.async_resolve(e.host, std::to_string(e.port), asio::use_awaitable);
    auto stream = std::make_unique<TlsStream>(io, tls);
    if (!isIpLiteral(e.host)) SSL_set_tlsext_host_name(stream->native_handle(), e.host.c_str());
    stream->set_verify_mode(ssl::verify_peer);
    stream->set_verify_callback(ssl::host_name_verification(e.host));
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(15));
    if (e.sourceAddress.empty()) {
        co_await beast::get_lowest_layer(*stream).async_connect(results, asio::use_awaitable);
    } else {
        auto& socket = beast::get_lowest_layer(*stream).socket();
        // With a source address the socket is bound to it on an ephemeral port (0). Only the first
        // resolved endpoint is then tried, whereas the unbound path tries each result in turn.
        const tcp::endpoint target = *results.begin();
        socket.open(target.protocol());
        socket.bind(tcp::endpoint(asio::ip::make_address(e.sourceAddress), 0));
        co_await beast::get_lowest_layer(*stream).async_connect(target, asio::use_awaitable);
    }
    co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return stream;
}

// Copies status, body and headers (in order, duplicates kept); a body that is not JSON leaves
// `json` null.
template <typename Message>
Reply toReply(const Message& response) {
    Reply reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = response.body();
    reply.json = parseJson(reply.body).value_or(Json(nullptr));
    for (const auto& field : response) {
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return reply;
}

}  // namespace

// ----- TestDevice -----

TestDevice::TestDevice() : identity_(crypto_.identity()), encryption_(crypto_.encryptionIdentity()) {}

// Every option defaults to the real value, so a test can sign a timestamp, nonce, target or body
// different from what is sent. The body hash is the base64 SHA-256 of the signed body, and nine
// fields joined by line feeds form the signed text.
Headers TestDevice::sign(const std::string& method, const std::string& target, const std::string& body,
                         const std::string& endpointAccessCode, const SigningOptions& o) const {
    const std::string timestamp = std::to_string(o.timestamp.value_or(nowMs()));
    const std::string nonce = o.nonce.value_or(uuidV4());
    const std::string bodyHash = b64(sha256(asBytes(o.signedBody.value_or(body))));
    std::string text = "vellamor-request-v2\n" + method + "\n" + o.signedTarget.value_or(target) + "\n" + timestamp +
                       "\n" + nonce + "\n" + bodyHash + "\n" + o.clientBuild + "\n" + o.protocolVersion + "\n" +
                       o.privacyEpoch;
    std::string signature = crypto_.sign(identity_, text);
    if (o.corruptSignature) {
        Bytes raw = unb64(signature);
        // Flips the low bit of byte 10 of the decoded signature. The header stays well-formed
        // base64, but the signature no longer verifies.
        raw[10] ^= 0x01;
        signature = b64(raw);
    }
    Headers headers = {{"Content-Type", "application/json"},
                       {"X-Device-Key", o.deviceKey.value_or(identity_.publicKey)},
                       {"X-Timestamp", timestamp},
                       {"X-Nonce", nonce},
                       {"X-Client-Build", o.clientBuild},
                       {"X-Protocol-Version", o.protocolVersion},
                       {"X-Privacy-Epoch", o.privacyEpoch}};
    // An access code from the options wins over the endpoint's; an empty code sends no
    // registration header at all.
    if (!o.omitSignature) headers.emplace_back("X-Signature", signature);
    const std::string code = o.accessCode.value_or(endpointAccessCode);
    if (!code.empty()) headers.emplace_back("X-Registration-Code", code);
    return headers;
}

// ----- Reply -----

std::string Reply::header(const std::string& name) const {
    // Header names match case-insensitively and the first match wins. An absent header and an
    // empty value both give "".
    for (const auto& [key, value] : headers) {
        if (beast::iequals(key, name)) return value;
    }
    return {};
}

// The string at error.code, or "" for any body of another shape.
std::string Reply::code() const {
    if (json.is_object() && json.contains("error") && json["error"].is_object() && json["error"].contains("code") &&
        json["error"]["code"].is_string()) {
        return json["error"]["code"].get<std::string>();
    }
    return {};
}

// ----- HttpsClient -----

struct HttpsClient::State {
    // `stream` is null whenever no connection is open, and the next send then opens one. `buffer`
    // holds bytes read past the last response on that connection.
    asio::io_context& io;
    ssl::context& tls;
    Endpoint endpoint;
    std::unique_ptr<TlsStream> stream;
    beast::flat_buffer buffer;
};

// Builds the client without connecting; the first send opens the connection.
HttpsClient::HttpsClient(asio::io_context& io, ssl::context& tls, Endpoint endpoint)
    : state_(std::make_unique<State>(State{io, tls, std::move(endpoint), nullptr, {}})) {}

HttpsClient::~HttpsClient() = default;

// The loop runs at most twice: a second attempt happens only on a reused connection whose first
// attempt failed in the ways checked below. The request is rebuilt on each attempt. A write error
// is copied into readError, so one check covers failures of either step.
asio::awaitable<Reply> HttpsClient::send(std::string method, std::string target, std::string body, Headers headers) {
    auto& s = *state_;
    for (int attempt = 0;; ++attempt) {
        const bool reused = s.stream != nullptr;
        if (!s.stream) {
            s.stream = co_await connectTls(s.io, s.tls, s.endpoint);
            // Leftover bytes belong to the old connection, so the buffer is emptied for the new
            // one.
            s.buffer.clear();
        }
        http::request<http::string_body> request;
        request.method_string(method);
        request.target(target);
        request.version(11);
        // The Host header always carries the port, even the default 443.
        request.set(http::field::host, s.endpoint.host + ":" + std::to_string(s.endpoint.port));
        for (const auto& [name, value] : headers) request.set(name, value);
        request.body() = body;
        request.keep_alive(true);
        request.prepare_payload();

        auto& tcpStream = beast::get_lowest_layer(*s.stream);
        // One 30 s deadline covers writing the request and reading the whole response.
        tcpStream.expires_after(std::chrono::seconds(30));
        const auto [writeError, written] = co_await http::async_write(*s.stream, request, kNoThrow);
        http::response_parser<http::string_body> parser;
        // Responses over 16 MiB (16 × 1024 × 1024 bytes) fail the read instead of being buffered.
        parser.body_limit(16 * 1024 * 1024);
        beast::error_code readError = writeError;
        if (!writeError) {
            const auto [error, read] = co_await http::async_read(*s.stream, s.buffer, parser, kNoThrow);
            readError = error;
        }
        if (readError) {
            // Any failure drops the connection, so the next request starts on a fresh one.
            s.stream.reset();
            // A kept-alive connection the service had already closed: try once on a new one.
            if (reused && attempt == 0 && (readError == http::error::end_of_stream ||
                                           readError == asio::ssl::error::stream_truncated || writeError)) {
                continue;
            }
            throw beast::system_error(readError);
        }
        auto response = parser.release();
        Reply reply = toReply(response);
        // When the service does not keep the connection alive, it is dropped here so the next send
        // reconnects instead of writing to a closed socket.
        if (!response.keep_alive()) s.stream.reset();
        co_return reply;
    }
}

// Without a body, the empty string is both sent and hashed for the signature; the same text is
// signed and sent.
asio::awaitable<Reply> HttpsClient::call(const TestDevice& device, std::string method, std::string target,
                                         std::optional<Json> body, SigningOptions options) {
    const std::string text = body ? dumpJson(*body) : std::string();
    auto headers = device.sign(method, target, text, state_->endpoint.accessCode, options);
    co_return co_await send(std::move(method), std::move(target), text, std::move(headers));
}

// ----- SocketClient -----

struct SocketClient::State {
    // Shared by the client and its reader coroutine, so the reader can keep running after the
    // SocketClient is destroyed. Only the reader sets `closed` and `closedWith`, once its read
    // loop has ended.
    explicit State(TlsStream&& stream) : ws(std::move(stream)) {}
    websocket::stream<TlsStream> ws;
    std::deque<Json> frames;
    bool closed = false;
    websocket::close_reason closedWith;
};

SocketClient::SocketClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Closing only shuts down and cancels; the reader records the end later, when the io_context next
// runs.
SocketClient::~SocketClient() { close(); }

// The TCP deadline from connectTls is removed because the WebSocket's own suggested client
// timeouts take over. The upgrade request is signed as a GET with an empty body, and its headers
// are added through the decorator. Messages are limited to 1 MiB (1 << 20).
asio::awaitable<std::shared_ptr<SocketClient>> SocketClient::open(asio::io_context& io, ssl::context& tls,
                                                                  const Endpoint& endpoint, const TestDevice& device,
                                                                  std::string target, SigningOptions options) {
    auto stream = co_await connectTls(io, tls, endpoint);
    beast::get_lowest_layer(*stream).expires_never();
    auto state = std::make_shared<State>(std::move(*stream));
    const Headers headers = device.sign("GET", target, "", endpoint.accessCode, options);
    state->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    state->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    state->ws.read_message_max(1 << 20);
    websocket::response_type response;
    const auto [error] = co_await state->ws.async_handshake(
        response, endpoint.host + ":" + std::to_string(endpoint.port), target, kNoThrow);
    if (error) {
        // A status of 0 means no response was read and 101 means the upgrade itself succeeded. Any
        // other status is a refusal, returned as a Reply inside Refused for the test to inspect.
        if (response.result_int() != 0 && response.result_int() != 101) throw Refused{toReply(response)};
        throw beast::system_error(error);
    }
    asio::co_spawn(
        io,
        [](std::shared_ptr<State> s) -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            for (;;) {
                const auto [readError, size] = co_await s->ws.async_read(buffer, kNoThrow);
                if (readError) break;
                // Frames are queued in arrival order, and a frame that is not JSON is queued as
                // null.
                s->frames.push_back(parseJson(beast::buffers_to_string(buffer.data())).value_or(Json(nullptr)));
                buffer.consume(size);
            }
            // After a read error, reason() holds the code and text of the close frame, if the peer
            // sent one.
            s->closedWith = s->ws.reason();
            s->closed = true;
        }(state),
        asio::detached);
    co_return std::make_shared<SocketClient>(state);
}

// Sends the text as a single text frame; a write error throws.
asio::awaitable<void> SocketClient::send(std::string text) {
    state_->ws.text(true);
    co_await state_->ws.async_write(asio::buffer(text), asio::use_awaitable);
}

// Does nothing once the reader has finished. Otherwise it shuts the socket down both ways and
// cancels pending operations, ignoring errors, which makes the reader's pending read fail and end
// the loop.
void SocketClient::close() {
    if (!state_->closed) {
        beast::error_code ignored;
        beast::get_lowest_layer(state_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(state_->ws).cancel();
    }
}

bool SocketClient::closed() const { return state_->closed; }
std::deque<Json>& SocketClient::frames() { return state_->frames; }
int SocketClient::closeCode() const { return state_->closedWith.code; }
std::string SocketClient::closeReason() const {
    return std::string(state_->closedWith.reason.data(), state_->closedWith.reason.size());
}

// Writes raw bytes over TLS and returns everything received until the first read error. The error
// itself is discarded, so a clean close and a broken connection look the same.
asio::awaitable<std::string> rawExchange(asio::io_context& io, ssl::context& tls, Endpoint endpoint, std::string bytes) {
    auto stream = co_await connectTls(io, tls, endpoint);
    co_await asio::async_write(*stream, asio::buffer(bytes), asio::use_awaitable);
    std::string answer;
    char buffer[4096];
    for (;;) {
        const auto [error, n] = co_await stream->async_read_some(asio::buffer(buffer), kNoThrow);
        // The chunk is appended before the error check so bytes from the final read are kept.
        answer.append(buffer, n);
        if (error) break;
    }
    co_return answer;
}

// ----- Harness -----

std::unique_ptr<ssl::context> clientTls(const std::string& caFile) {
    // Trusts only the certificates in caFile, and every peer must verify against them.
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->load_verify_file(caFile);
    tls->set_verify_mode(ssl::verify_peer);
    return tls;
}

// tls_ is built from endpoint_.caFile, so endpoint_ must be initialised before it.
Harness::Harness(Endpoint endpoint)
    : endpoint_(std::move(endpoint)),
      tls_(clientTls(endpoint_.caFile)),
      http_(std::make_unique<HttpsClient>(io_, *tls_, endpoint_)) {}

// The HTTPS client and its connection go first, then the io_context is stopped.
Harness::~Harness() {
    http_.reset();
    io_.stop();
}

// Replaces the HTTPS client, so a connection kept alive to the old endpoint is not reused. The TLS
// context, and the CA it trusts, stays as it was.
void Harness::setEndpoint(Endpoint endpoint) {
    endpoint_ = std::move(endpoint);
    http_ = std::make_unique<HttpsClient>(io_, *tls_, endpoint_);
}

// Runs at most one handler per step, in slices of at most 50 ms, checking the condition between
// steps. A context that stopped because it ran out of work is restarted, so work added later still
// runs.
bool Harness::runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (io_.stopped()) io_.restart();
        if (io_.run_one_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50))) == 0) {
            if (io_.stopped()) io_.restart();
        }
    }
    return true;
}

// The shared flag outlives this call, so an operation still running after a timeout can complete
// later without touching freed memory. Its exception is rethrown here.
void Harness::run(asio::awaitable<void> operation, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::pair<bool, std::exception_ptr>>(false, nullptr);
    asio::co_spawn(io_, std::move(operation), [done](std::exception_ptr failure) {
        done->first = true;
        done->second = failure;
    });
    if (!runUntil([&] { return done->first; }, timeout)) throw std::runtime_error("operation timed out");
    if (done->second) std::rethrow_exception(done->second);
}

// The condition never holds, so the context runs for the whole period.
void Harness::pump(std::chrono::milliseconds period) {
    runUntil([] { return false; }, period);
}

Reply Harness::call(const TestDevice& device, const std::string& method, const std::string& target,
                    std::optional<Json> body, const SigningOptions& options) {
    return run(http_->call(device, method, target, std::move(body), options));
}

Reply Harness::send(const std::string& method, const std::string& target, const std::string& body,
                    const Headers& headers) {
    return run(http_->send(method, target, body, headers));
}

std::shared_ptr<SocketClient> Harness::openSocket(const TestDevice& device, const std::string& target,
                                                  const SigningOptions& options) {
    return run(SocketClient::open(io_, *tls_, endpoint_, device, target, options));
}

void Harness::sendFrame(SocketClient& socket, const Json& frame) { run(socket.send(dumpJson(frame))); }

// Frames queued before the close are still handed out. Only when the queue is empty does a timeout
// or a closed socket give none.
std::optional<Json> Harness::nextFrame(SocketClient& socket, std::chrono::milliseconds timeout) {
    runUntil([&] { return !socket.frames().empty() || socket.closed(); }, timeout);
    if (socket.frames().empty()) return std::nullopt;
    Json frame = std::move(socket.frames().front());
    socket.frames().pop_front();
    return frame;
}

// Frames of other types, and frames that are not objects, are consumed and dropped. One deadline
// covers the whole search, not each frame.
std::optional<Json> Harness::nextFrameOfType(SocketClient& socket, const std::string& type,
                                             std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto frame = nextFrame(socket, left);
        if (!frame) return std::nullopt;
        if (frame->is_object() && frame->value("type", "") == type) return frame;
    }
}

// Runs for the whole period, then drains the queue, including frames that arrived before this
// call.
std::vector<Json> Harness::framesWithin(SocketClient& socket, std::chrono::milliseconds period) {
    pump(period);
    std::vector<Json> frames(socket.frames().begin(), socket.frames().end());
    socket.frames().clear();
    return frames;
}

// True once the reader has recorded the end of the connection, false on timeout.
bool Harness::waitClosed(SocketClient& socket, std::chrono::milliseconds timeout) {
    return runUntil([&] { return socket.closed(); }, timeout);
}

}  // namespace hushwren::testing
