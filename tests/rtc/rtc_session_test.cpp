// Sessions of several devices of one chat space, each with its own identity and ApiClient, against
// the reference service on loopback: direct delivery between two and four devices, the relay route
// through a TURN server, and renewal.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/rtc/support/rtc_test_support.h"
#include "tests/support/await_task.h"

namespace hushwren::testing {
namespace {

using namespace std::chrono_literals;

// Ceiling shared by every wait for peers to connect.
constexpr auto kConnectLimit = 40s;

class RtcSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = loopbackNamespaceMissing()) {
            GTEST_SKIP() << "WebRTC tests need a private network namespace with only loopback: " << *missing;
        }
    }

    // Sessions are stopped while the service still runs; the service's exit code has to be 0, and
    // its log tail is attached on failure.
    void TearDown() override {
        for (auto& member : members) member->stopSession();
        members.clear();
        if (service) {
            EXPECT_EQ(service->stop(), 0) << service->logTail();
        }
    }

    void startService(ServiceOptions options = {}) { service = std::make_unique<ServiceProcess>(std::move(options)); }

    // `n` members of one new group (the first created it), each loaded with the member list.
    void makeGroup(int n) {
        // Tests that need service options start the service before this; otherwise the default one
        // is started here.
        if (!service) startService();
        for (int i = 0; i < n; ++i) members.push_back(std::make_unique<ChatMember>(*service));
        // The first member creates the group and the others join through it before anyone loads,
        // so each load sees the full member list.
        const std::string groupId = members[0]->createGroup();
        for (int i = 1; i < n; ++i) members[static_cast<std::size_t>(i)]->join(*members[0], groupId);
        for (auto& member : members) member->load(groupId);
    }

    void startAll() {
        for (auto& m : members) m->startSession(m->settings());
    }

    // Waits until every member's session has `direct` authenticated direct peers and `relay` relayed.
    void expectConnected(int direct, int relay = 0) {
        // All members must at once have open signaling, exact direct and relay counts and nothing
        // still connecting; a member still negotiating keeps the wait going until kConnectLimit.
        const bool connected = runUntil(
            [&] {
                return std::all_of(members.begin(), members.end(), [&](const auto& m) {
                    const auto r = m->report();
                    return r.signalingOpen && r.directPeers == direct && r.relayPeers == relay && r.connectingPeers == 0;
                });
            },
            kConnectLimit);
        ASSERT_TRUE(connected) << describe();
    }

    std::string describe() const {
        std::string text;
        for (const auto& m : members) {
            const auto r = m->report();
            // Only six-character prefixes of the device IDs go into the failure text.
            text += m->deviceId().substr(0, 6) + ": open=" + std::to_string(r.signalingOpen) + " direct=" +
                    std::to_string(r.directPeers) + " relay=" + std::to_string(r.relayPeers) + " connecting=" +
                    std::to_string(r.connectingPeers) + " status=" + r.status.toStdString() + "\n";
        }
        return text;
    }

    static bool receivedId(const ChatMember& m, const std::string& messageId) {
        return std::any_of(m.received.begin(), m.received.end(),
                           [&](const Envelope& e) { return e.messageId == messageId; });
    }

    std::unique_ptr<TurnRelay> relay;  // outlives the sessions that use it
    std::unique_ptr<ServiceProcess> service;
    std::vector<std::unique_ptr<ChatMember>> members;
};

TEST_F(RtcSessionTest, TwoSessionsExchangeEnvelopesDirectly) {
    makeGroup(2);
    startAll();
    expectConnected(1);
    ChatMember& a = *members[0];
    ChatMember& b = *members[1];
    const auto report = a.report();
    EXPECT_TRUE(report.lastConnectMs.has_value());
    EXPECT_EQ(report.status, QStringLiteral("未配置中继；部分网络需要通过离线消息同步收发"));
    EXPECT_GE(a.syncs, 1);  // a sync is asked for once signaling is open

    const Envelope fromA = a.seal("你好");
    // broadcast returns how many peers the envelope went to: one here.
    EXPECT_EQ(a.session->broadcast(fromA), 1);
    ASSERT_TRUE(runUntil([&] { return !b.received.empty(); }, 10s));
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], fromA);

    const Envelope fromB = b.seal("hello back");
    EXPECT_EQ(b.session->broadcast(fromB), 1);
    ASSERT_TRUE(runUntil([&] { return !a.received.empty(); }, 10s));
    EXPECT_EQ(a.received[0], fromB);

    // Only own envelopes of the group's epoch leave the device.
    EXPECT_EQ(a.session->broadcast(fromB), 0);
    Envelope otherEpoch = a.seal("old");
    otherEpoch.keyEpoch = 2;
    EXPECT_EQ(a.session->broadcast(otherEpoch), 0);
    EXPECT_EQ(a.disconnects + b.disconnects, 0);
}

TEST_F(RtcSessionTest, FourSessionsReachEveryMember) {
    makeGroup(4);
    startAll();
    expectConnected(3);
    std::vector<std::string> sent;
    for (auto& m : members) {
        const Envelope envelope = m->seal("from " + m->deviceId());
        // Each envelope goes to the three others, and each member must end with exactly the three
        // it did not send.
        EXPECT_EQ(m->session->broadcast(envelope), 3);
        sent.push_back(envelope.messageId);
    }
    const bool delivered = runUntil(
        [&] {
            return std::all_of(members.begin(), members.end(), [](const auto& m) { return m->received.size() == 3; });
        },
        15s);
    ASSERT_TRUE(delivered);
    for (std::size_t i = 0; i < members.size(); ++i) {
        for (std::size_t j = 0; j < members.size(); ++j) {
            // Member i holds j's message exactly when i and j differ, so no member receives its
            // own.
            EXPECT_EQ(receivedId(*members[i], sent[j]), i != j) << i << " from " << j;
        }
    }
}

TEST_F(RtcSessionTest, ARelayOnlyPeerIsReachedThroughTheRelay) {
    if (!TurnRelay::available()) {
        GTEST_SKIP() << "coturn (turnserver) is not installed";
    }
    const std::string secret = "turn-test-secret";
    relay = std::make_unique<TurnRelay>(secret);
    ServiceOptions options;
    // The service hands out the relay's URL and shares its secret, so the credentials it issues
    // match what that TURN server checks.
    options.settings = {"ice.turnUrls=[\"" + relay->url() + "\"]", "ice.turnSecret=" + secret};
    startService(options);
    makeGroup(2);
    auto relayOnly = members[1]->settings();
    // With member 1 limited to relay candidates, both sides must count one relayed peer and no
    // direct one.
    relayOnly.network.relayOnly = true;
    members[0]->startSession(members[0]->settings());
    members[1]->startSession(relayOnly);
    expectConnected(0, 1);
    // An ASSERT inside expectConnected only leaves that helper, so the fatal failure is checked
    // here to print the relay's log.
    if (HasFatalFailure()) std::cerr << relay->logTail();
    EXPECT_EQ(members[0]->report().status, QStringLiteral("已启用中继后备"));

    const Envelope envelope = members[0]->seal("through the relay");
    EXPECT_EQ(members[0]->session->broadcast(envelope), 1);
    ASSERT_TRUE(runUntil([&] { return !members[1]->received.empty(); }, 10s));
    EXPECT_EQ(members[1]->received[0], envelope);
}

TEST_F(RtcSessionTest, RenewedSessionsConnectAgain) {
    makeGroup(2);
    auto renewing = members[0]->settings();
    renewing.renewInterval = 4s;
    members[0]->startSession(renewing);
    members[1]->startSession(members[1]->settings());
    expectConnected(1);
    // A renewal drops every peer and the socket: the other device sees its peer go, then return.
    ChatMember& a = *members[0];
    ChatMember& b = *members[1];
    // Only reports arriving after this point are searched, so the earlier connected state cannot
    // satisfy lost.
    const auto seenBefore = b.reports.size();
    const auto lost = [&] {
        return std::any_of(b.reports.begin() + static_cast<std::ptrdiff_t>(seenBefore), b.reports.end(),
                           [](const auto& r) { return r.directPeers == 0; });
    };
    ASSERT_TRUE(runUntil([&] { return b.reports.size() > seenBefore && lost(); }, 20s)) << describe();
    // Renewals go on every few seconds; between them the peers are back and deliver.
    bool delivered = false;
    // Up to 30 rounds of about a second: broadcast returns 1 only while A has its peer between
    // renewals, and B must then receive that envelope within the second.
    for (int i = 0; i < 30 && !delivered; ++i) {
        const Envelope envelope = a.seal("after renewal");
        if (a.session->broadcast(envelope) == 1) {
            delivered = runUntil([&] { return receivedId(b, envelope.messageId); }, 1s);
        } else {
            // A predicate that never holds makes runUntil spend its full second before the next
            // try.
            runUntil([] { return false; }, 1s);
        }
    }
    EXPECT_TRUE(delivered) << describe();
    // Renewals must not show up as disconnects on either device.
    EXPECT_EQ(a.disconnects + b.disconnects, 0);
}

TEST_F(RtcSessionTest, WithoutTheIceConfigurationTheFallbackServerIsUsed) {
    makeGroup(2);
    ChatMember& a = *members[0];
    // A's ICE configuration lookups fail, so only stunFallbackUrl gives it a server; it still has
    // to connect without a disconnect.
    a.failIceLookups = true;
    auto fallback = a.settings();
    fallback.stunFallbackUrl = "stun:127.0.0.1:3478";
    a.startSession(fallback);
    members[1]->startSession(members[1]->settings());
    expectConnected(1);
    EXPECT_EQ(a.report().status, QStringLiteral("未配置中继；部分网络需要通过离线消息同步收发"));
    EXPECT_EQ(a.disconnects, 0);
}

TEST_F(RtcSessionTest, NoPeerIsMadeUntilAChangedMembershipIsVerified) {
    makeGroup(2);
    startAll();
    expectConnected(1);
    ChatMember& a = *members[0];
    ChatMember& b = *members[1];

    // A's member refresh is held while a third device joins ("members_changed") and comes online.
    a.refreshGate = Race<Done>::create();
    members.push_back(std::make_unique<ChatMember>(*service));
    ChatMember& c = *members.back();
    c.join(a, a.group.groupId);
    c.load(a.group.groupId);
    c.startSession(c.settings());
    // B reaching two direct peers shows C is online and connected before A is checked.
    ASSERT_TRUE(runUntil([&] { return b.report().directPeers == 2; }, kConnectLimit)) << describe();
    // B and C are connected; A has made no peer for C and sends nothing while unverified.
    const auto held = a.report();
    // A still counts only B across direct, relayed and connecting peers.
    EXPECT_EQ(held.directPeers + held.relayPeers + held.connectingPeers, 1) << describe();
    EXPECT_EQ(a.session->broadcast(a.seal("while unverified")), 0);
    EXPECT_FALSE(a.session->_admitted());

    // std::exchange clears refreshGate and resolves the gate it held, releasing A's refresh; every
    // member must then reach two direct peers.
    std::exchange(a.refreshGate, nullptr)->resolve(Done{});
    expectConnected(2);
    const Envelope envelope = a.seal("verified");
    EXPECT_EQ(a.session->broadcast(envelope), 2);
    ASSERT_TRUE(runUntil([&] { return receivedId(b, envelope.messageId) && receivedId(c, envelope.messageId); }, 10s));
}

}  // namespace
}  // namespace hushwren::testing
