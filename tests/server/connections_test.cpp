// Connection handling end to end over real TLS on loopback, one test per rule: a client holding
// many idle connections from one address does not starve clients at another address (127.0.0.2
// against 127.0.0.1); sockets are capped per device and per address with close code 1013; a valid
// request is served after many bad signatures from the same address; a malformed chunked body is
// answered 400; the database files are private to the service's user; a device that leaves while its
// socket opens ends up without one; a socket whose peer stops reading is cut off.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/random.h"
#include "tests/server/service_fixture.h"

namespace hushwren::testing {
namespace {

using tcp = asio::ip::tcp;

class ConnectionsTest : public ServiceTest {
protected:
    explicit ConnectionsTest(std::vector<std::string> settings = {})
        : ServiceTest(ServiceOptions{{}, std::move(settings)}) {}

    // A new connection from `source` (a loopback address) that sends nothing.
    tcp::socket idleConnection(const std::string& source) {
        tcp::socket socket(h->io());
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        socket.connect(tcp::endpoint(asio::ip::make_address(service->host()), service->port()));
        return socket;
    }

    // GET /health on a fresh connection from the given address.
    Reply freshHealthProbe(const std::string& source = "") {
        Endpoint from = endpoint();
        from.sourceAddress = source;
        HttpsClient client(h->io(), h->tls(), from);
        return h->run(client.send("GET", "/health", "", {}));
    }
};

class IdleConnectionsTest : public ConnectionsTest {
protected:
    IdleConnectionsTest() : ConnectionsTest({"limits.maxConnections=40", "limits.maxConnectionsPerAddress=10"}) {}
};

TEST_F(IdleConnectionsTest, ConnectionsHeldFromOneAddressDoNotStarveAnother) {
    // More idle connections from 127.0.0.2 than the whole service admits; none starts TLS.
    std::vector<tcp::socket> held;
    for (int i = 0; i < 60; ++i) held.push_back(idleConnection("127.0.0.2"));
    h->pump(std::chrono::milliseconds(300));
    // That address is refused beyond its share; the others are still served.
    EXPECT_THROW(freshHealthProbe("127.0.0.2"), std::exception);
    for (int i = 0; i < 5; ++i) {
        const auto reply = freshHealthProbe();
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_EQ(reply.json["ok"], true) << i;
    }
}

class SocketCapsTest : public ConnectionsTest {
protected:
    SocketCapsTest() : ConnectionsTest({"limits.maxSocketsPerDevice=3", "limits.maxSocketsPerAddress=5"}) {}
};

TEST_F(SocketCapsTest, SocketsBeyondTheCapOfADeviceOrAnAddressAreClosedWith1013) {
    TestDevice owner, guest;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    const std::string watch = "/v1/groups/" + groupId + "/watch";
    const struct {
        const TestDevice* device;
        const char* refusal;  // nullptr: admitted
    } steps[] = {
        {&owner, nullptr}, {&owner, nullptr}, {&owner, nullptr},
        {&owner, "too many sockets for this device"},
        {&guest, nullptr}, {&guest, nullptr},
        {&guest, "too many sockets from this address"},
    };
    std::vector<std::shared_ptr<SocketClient>> open;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        auto socket = h->openSocket(*steps[i].device, watch);
        if (!steps[i].refusal) {
            EXPECT_TRUE(h->nextFrameOfType(*socket, "watch_state")) << i;
            open.push_back(socket);
            continue;
        }
        EXPECT_TRUE(h->waitClosed(*socket)) << i;
        EXPECT_TRUE(socket->frames().empty()) << i;
        EXPECT_EQ(socket->closeCode(), 1013) << i;
        EXPECT_EQ(socket->closeReason(), steps[i].refusal) << i;
    }
    // A closed socket frees its place.
    open.front()->close();
    ASSERT_TRUE(h->waitClosed(*open.front()));
    h->pump(std::chrono::milliseconds(200));
    EXPECT_TRUE(h->nextFrameOfType(*h->openSocket(owner, watch), "watch_state"));
}

class FailedSignaturesTest : public ConnectionsTest {
protected:
    FailedSignaturesTest() : ConnectionsTest({"rateLimits.failedAuthPerMinute=2"}) {}
};

TEST_F(FailedSignaturesTest, AValidRequestIsServedAfterManyBadOnesFromTheSameAddress) {
    TestDevice forger, honest;
    SigningOptions forged;
    forged.corruptSignature = true;
    for (int i = 0; i < 4; ++i) {
        const auto refused = call(forger, "GET", "/v1/groups", std::nullopt, forged);
        EXPECT_EQ(refused.status, 401) << i;
        EXPECT_EQ(refused.code(), "invalid_signature") << i;
    }
    const auto served = call(honest, "GET", "/v1/groups");
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(call(forger, "GET", "/v1/groups").status, 200) << "its own valid requests too";
}

TEST_F(ConnectionsTest, AMalformedChunkedBodyIsAnswered400) {
    TestDevice device;
    const std::string request =
        "POST /v1/groups HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n";
    const std::string answer = h->run(rawExchange(h->io(), h->tls(), endpoint(), request));
    ASSERT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
    const auto body = parseJson(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body) << answer;
    EXPECT_EQ((*body)["error"]["code"], "bad_request");
    EXPECT_EQ(call(device, "GET", "/v1/groups").status, 200) << "the service goes on";
}

TEST_F(ConnectionsTest, TheDatabaseFilesAreReadableByTheServiceUserOnly) {
    if (testPostgres()) GTEST_SKIP() << "the service keeps no database file with PostgreSQL storage";
    TestDevice owner;
    createGroup(owner);
    for (const char* name : {"service.db", "service.db-wal", "service.db-shm"}) {
        struct stat info {};
        ASSERT_EQ(::stat((service->dataDir() / name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(ConnectionsTest, ADeviceThatLeavesWhileItsSocketOpensIsNotLeftWithOne) {
    TestDevice owner;
    const auto groupId = createGroup(owner);
    const std::string path = "/v1/groups/" + groupId + "/socket";
    const auto ownerSocket = h->openSocket(owner, path);
    const auto invite = createInvite(owner, groupId);  // before any departure calls for a new key
    const Endpoint serviceEndpoint = endpoint();  // outlives the socket's opening, which keeps a reference
    // The leave and the upgrade race; whichever order the service sees, the device ends up without
    // a socket, and the others see it gone.
    for (int trial = 0; trial < 12; ++trial) {
        TestDevice guest;
        enroll(guest);
        ASSERT_EQ(join(guest, groupId, invite).status, 200);
        HttpsClient leaver(h->io(), h->tls(), endpoint());
        h->run(leaver.send("GET", "/health", "", {}));  // connected before the race starts
        std::shared_ptr<SocketClient> socket;
        bool opened = false;
        bool left = false;
        asio::co_spawn(h->io(), SocketClient::open(h->io(), h->tls(), serviceEndpoint, guest, path),
                       [&](std::exception_ptr, std::shared_ptr<SocketClient> s) {
                           socket = std::move(s);
                           opened = true;
                       });
        asio::co_spawn(h->io(), leaver.call(guest, "POST", "/v1/groups/" + groupId + "/leave",
                                            Json{{"leaveId", uuidV4()}}),
                       [&](std::exception_ptr, Reply) { left = true; });
        ASSERT_TRUE(h->runUntil([&] { return opened && left; }, std::chrono::seconds(20))) << trial;
        if (socket) {
            EXPECT_TRUE(h->waitClosed(*socket, std::chrono::seconds(5))) << "trial " << trial;
        }
        h->pump(std::chrono::milliseconds(50));
    }
    // Only the owner is still there.
    ownerSocket->frames().clear();
    const auto watch = h->openSocket(owner, "/v1/groups/" + groupId + "/watch");
    const auto state = h->nextFrameOfType(*watch, "watch_state");
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["group"]["onlineCount"], 1);
}

TEST_F(ConnectionsTest, ASocketWhosePeerStopsReadingIsCutOff) {
    TestDevice owner, guest;
    const auto groupId = createGroup(owner);
    admit(owner, guest, groupId);
    const std::string path = "/v1/groups/" + groupId + "/socket";
    const auto sender = h->openSocket(owner, path);
    ASSERT_TRUE(h->nextFrameOfType(*sender, "peers"));

    // The guest's socket, opened by hand and never read from again.
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(h->io(), h->tls());
    auto& raw = beast::get_lowest_layer(*stream).socket();
    raw.open(tcp::v4());
    raw.set_option(asio::socket_base::receive_buffer_size(4096));  // fills up soon
    raw.connect(tcp::endpoint(asio::ip::make_address(service->host()), service->port()));
    stream->handshake(asio::ssl::stream_base::client);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> silent(std::move(*stream));
    const Headers headers = guest.sign("GET", path, "", service->accessCode());
    silent.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
        for (const auto& [name, value] : headers) r.set(name, value);
    }));
    silent.handshake(service->host() + ":" + std::to_string(service->port()), path);
    const auto joined = h->nextFrameOfType(*sender, "peers");
    ASSERT_TRUE(joined);
    ASSERT_EQ((*joined)["peers"].size(), 2u);

    // Large signals to the guest until the service gives up on it.
    const Json offer{{"kind", "offer"}, {"sdp", std::string(59000, 'v')}};
    std::optional<Json> gone;
    for (int i = 0; i < 280 && !gone; ++i) {
        h->sendFrame(*sender, Json{{"type", "signal"}, {"to", guest.deviceId()}, {"signal", offer}});
        h->pump(std::chrono::milliseconds(2));
        for (const auto& frame : sender->frames()) {
            if (frame.value("type", "") == "peers" && frame["peers"].size() == 1) gone = frame;
        }
    }
    ASSERT_TRUE(gone) << "the guest still counts as online";
    EXPECT_EQ((*gone)["peers"][0], owner.deviceId());
    EXPECT_FALSE(sender->closed());
}

}  // namespace
}  // namespace hushwren::testing
