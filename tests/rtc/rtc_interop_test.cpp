// A session against an independent peer (aiortc, tests/rtc/aiortc_peer.py) that the test relays
// signals for: interoperability in both roles, peers that break the handshake or the message rules
// (each is dropped without effect), a peer that never authenticates, and a peer that vanishes
// without closing anything.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/rtc/support/rtc_test_support.h"
#include "tests/support/child_process.h"

namespace hushwren::testing {
namespace {

using namespace std::chrono_literals;
using Role = ScriptedMember::Role;

class RtcInteropTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto missing = loopbackNamespaceMissing()) {
            GTEST_SKIP() << "WebRTC tests need a private network namespace with only loopback: " << *missing;
        }
        // Looks the module up without importing it: a loaded machine takes long to import aiortc,
        // and a slow import must not read as a missing one.
        if (runQuietly({"/usr/bin/python3", "-c",
                        "import importlib.util, sys; sys.exit(importlib.util.find_spec('aiortc') is None)"}) != 0) {
            GTEST_SKIP() << "python3-aiortc is not installed";
        }
        service = std::make_unique<ServiceProcess>();
        own = std::make_unique<ChatMember>(*service);
    }

    void TearDown() override {
        scripted.reset();
        if (own) own->stopSession();
        own.reset();
        for (auto& d : devices) d.reset();
        if (service) {
            EXPECT_EQ(service->stop(), 0) << service->logTail();
        }
    }

    // A device whose ID sorts after the session's (it answers) or before it (it offers).
    ChatMember& device(Role role) {
        for (;;) {
            auto candidate = std::make_unique<ChatMember>(*service, "临时·PEER01");
            if ((candidate->deviceId() < own->deviceId()) == (role == Role::offer)) {
                devices.push_back(std::move(candidate));
                return *devices.back();
            }
        }
    }

    // The session's device, the scripted device (and any others) in one group; the session started.
    void connect(Role role, Json extra = Json::object(), RtcSessionSettings settings = {}, bool withThird = false) {
        ChatMember& peer = device(role);
        const std::string groupId = own->createGroup();
        peer.join(*own, groupId);
        if (withThird) {
            devices.push_back(std::make_unique<ChatMember>(*service, "临时·THIRD1"));
            devices.back()->join(*own, groupId);
        }
        for (auto& d : devices) d->load(groupId);
        own->load(groupId);
        if (settings.policyKey.empty()) settings = own->settings();
        own->startSession(settings);
        ASSERT_TRUE(runUntil([&] { return own->report().signalingOpen; }, 20s)) << own->report().status.toStdString();
        if (extra.contains("envelope-from")) {
            const auto& sender = extra["envelope-from"] == "third" ? *devices.back() : peer;
            extra["envelope"] = sender.seal("scripted").toJson();
            extra.erase("envelope-from");
        }
        if (extra.value("mode", "") == "wrong-ticket") {
            extra["otherTicket"] = (own->ticket(), own->ticketWire);  // a ticket issued to another device
        }
        scripted = std::make_unique<ScriptedMember>(peer, *own, role, extra);
    }

    [[nodiscard]] bool peerGone() const {
        const auto r = own->report();
        return r.directPeers == 0 && r.relayPeers == 0 && r.connectingPeers == 0;
    }

    std::string describe() {
        std::string text = "session status: " + own->report().status.toStdString() + "\npeer events:";
        for (const auto& e : scripted->peer().events()) text += " " + e.dump();
        return text + "\npeer stderr: " + scripted->peer().errors().toStdString();
    }

    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<ChatMember> own;
    std::vector<std::unique_ptr<ChatMember>> devices;
    std::unique_ptr<ScriptedMember> scripted;
};

class RtcInteropRoleTest : public RtcInteropTest, public ::testing::WithParamInterface<Role> {};

}  // namespace

void PrintTo(Role role, std::ostream* os) { *os << (role == Role::offer ? "the peer offers" : "the peer answers"); }

namespace {

TEST_P(RtcInteropRoleTest, ExchangesEnvelopesWithAnIndependentPeer) {
    connect(GetParam(), Json{{"envelope-from", "peer"}});
    ScriptedPeer& peer = scripted->peer();
    ASSERT_TRUE(runUntil([&] { return peer.saw("authenticated") && own->report().directPeers == 1; }, 40s))
        << describe();
    ASSERT_TRUE(runUntil([&] { return !own->received.empty(); }, 10s)) << describe();
    EXPECT_EQ(own->received[0].senderId, devices[0]->deviceId());

    const Envelope envelope = own->seal("to aiortc");
    EXPECT_EQ(own->session->broadcast(envelope), 1);
    ASSERT_TRUE(runUntil([&] { return peer.saw("message"); }, 10s)) << describe();
    EXPECT_EQ(Envelope::fromJson((*peer.first("message"))["envelope"]), envelope);
    EXPECT_EQ(own->received.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Roles, RtcInteropRoleTest, ::testing::Values(Role::offer, Role::answer),
                         [](const auto& info) { return info.param == Role::offer ? "PeerOffers" : "PeerAnswers"; });

struct Misbehaviour {
    const char* name;
    Json extra;
};

void PrintTo(const Misbehaviour& misbehaviour, std::ostream* os) { *os << misbehaviour.name; }

class RtcForgedPeerTest : public RtcInteropTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(RtcForgedPeerTest, IsDroppedWithoutEffect) {
    connect(Role::answer, GetParam().extra, {}, /*withThird=*/true);
    ScriptedPeer& peer = scripted->peer();
    ASSERT_TRUE(runUntil([&] { return peer.saw("open"); }, 40s)) << describe();
    ASSERT_TRUE(runUntil([&] { return peerGone(); }, 20s)) << describe();
    EXPECT_EQ(own->report().status, QStringLiteral("已拒绝旧版或无法认证的点对点连接"));
    EXPECT_TRUE(own->received.empty());
    EXPECT_EQ(own->disconnects, 0);
    EXPECT_FALSE(peer.saw("message"));
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaviours, RtcForgedPeerTest,
    ::testing::Values(Misbehaviour{"WrongTicket", Json{{"mode", "wrong-ticket"}}},
                      Misbehaviour{"ReflectedHello", Json{{"mode", "reflect"}}},
                      Misbehaviour{"SecondHello", Json{{"mode", "second-hello"}}},
                      Misbehaviour{"MessageBeforeProof", Json{{"mode", "early-message"}, {"envelope-from", "peer"}}},
                      Misbehaviour{"MessageWithExtraMember", Json{{"mode", "extra-member"}, {"envelope-from", "peer"}}},
                      Misbehaviour{"EnvelopeOfAnotherSender", Json{{"mode", "honest"}, {"envelope-from", "third"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtcInteropTest, APeerThatNeverAuthenticatesIsRemoved) {
    auto settings = own->settings();
    settings.authTimeout = 5s;
    connect(Role::answer, Json{{"mode", "silent"}}, settings);
    const auto hadPeer = [&] {
        return std::any_of(own->reports.begin(), own->reports.end(), [](const auto& r) { return r.connectingPeers == 1; });
    };
    ASSERT_TRUE(runUntil(hadPeer, 40s)) << describe();
    // The timer runs from the channel's creation: the peer goes whether or not its channel opened.
    ASSERT_TRUE(runUntil([&] { return peerGone(); }, 30s)) << describe();
    EXPECT_TRUE(own->received.empty());
    EXPECT_FALSE(scripted->peer().saw("authenticated"));
}

TEST_F(RtcInteropTest, APeerThatVanishesIsNoticed) {
    connect(Role::answer, Json{{"mode", "honest"}});
    ScriptedPeer& peer = scripted->peer();
    ASSERT_TRUE(runUntil([&] { return peer.saw("authenticated") && own->report().directPeers == 1; }, 40s))
        << describe();
    peer.freeze();  // no answer to anything from now on, and nothing closed
    const auto frozenAt = std::chrono::steady_clock::now();
    // The connection's consent checks fail: the peer stops counting and a recovery is under way.
    const bool noticed = runUntil(
        [&] {
            const auto r = own->report();
            return r.directPeers == 0 && r.status == QStringLiteral("点对点连接变化，消息可通过离线同步补齐");
        },
        30s);
    RecordProperty("noticedAfterMs", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - frozenAt)
                                                          .count()));
    peer.thaw();
    EXPECT_TRUE(noticed) << describe();
    EXPECT_EQ(own->disconnects, 0);
}

}  // namespace
}  // namespace hushwren::testing
